/*
 * Supplies the page's script as one string. In the browser, load fetches agents and messages,
 * draws them and then opens the event stream from the version that came with the agents. Each
 * perch event replaces that perch's agent and its whole message list, or removes both, and moves
 * the version on for a later reconnect. An agent's row is replaced in place unless it is new, gone
 * or has changed between online and offline, which alters the sort order and redraws the table.
 * Sending, stopping and doctor go through api(), which adds the token header.
 */
#include "web/assets.hpp"

namespace kiv::web {

// Everything the page shows of agents and messages goes in through
// textContent (or an attribute of an element made here): message text is
// whatever an agent wrote, never markup.
std::string_view page_script() {
  // Everything up to the closing KIVJS mark is sent as it stands. The list shows at most 300
  // messages, while the graph counts all that are held within its window. An edge's width is
  // relative to the busiest pair: 3 messages where the most is 6 give 1 + 5 * 3 / 6 = 3.5. Each
  // direction is shifted 3 units to its own side, so the two edges of a pair lie 6 apart. When the
  // browser has given up on the stream, connect runs again after 3 to 5 seconds, spread at random
  // so that pages do not all return at once.
  return R"KIVJS(
'use strict';
(() => {
  const token = document.querySelector('meta[name="kiv-token"]').content;
  const agents = new Map();    // id -> agent record
  const rows = new Map();      // id -> <tr>
  const messages = new Map();  // perch id -> its recent messages
  const $ = (id) => document.getElementById(id);
  let selected = '';

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  async function api(path, body) {
    const options = { headers: { 'X-Kiv-Token': token }, credentials: 'same-origin' };
    if (body !== undefined) {
      options.method = 'POST';
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    const response = await fetch(path, options);
    return response.json();
  }
  function time(seconds) {
    if (!seconds) return '';
    const d = new Date(seconds * 1000);
    const today = new Date();
    return d.toDateString() === today.toDateString() ? d.toLocaleTimeString() : d.toLocaleString();
  }
  function size(bytes) {
    return bytes < 1024 ? bytes + ' B' : (bytes / 1024).toFixed(1) + ' KiB';
  }

  // Agents
  function agentRow(a) {
    const tr = el('tr');
    tr.dataset.id = a.id;
    if (a.id === selected) tr.className = 'selected';
    const idCell = el('td', a.id);
    tr.appendChild(idCell);
    const state = el('td');
    state.appendChild(el('span', a.condition, 'badge ' + a.condition));
    if (a.condition !== a.state && a.state) state.appendChild(document.createTextNode(' ' + a.state));
    tr.appendChild(state);
    tr.appendChild(el('td', a.pid === null ? '' : a.pid, 'num'));
    tr.appendChild(el('td', a.session ? a.session.slice(0, 8) : ''));
    tr.appendChild(el('td', a.started ? a.started.replace('T', ' ').slice(0, 19) : ''));
    tr.appendChild(el('td', a.pending, a.pending > 0 ? 'num pending' : 'num'));
    tr.appendChild(el('td', time(a.newest)));
    tr.appendChild(el('td', a.host));
    const act = el('td');
    if (!a.host) {
      const stop = el('button', 'Stop');
      stop.type = 'button';
      stop.dataset.stop = a.id;
      act.appendChild(stop);
    }
    tr.appendChild(act);
    return tr;
  }
  function order(a, b) {
    const rank = (x) => (x.online ? 0 : 1);
    return rank(a) - rank(b) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  }
  function renderAgents() {
    const tbody = $('agents').tBodies[0];
    const list = Array.from(agents.values()).sort(order);
    const search = $('agent-search').value.trim().toLowerCase();
    const fragment = document.createDocumentFragment();
    rows.clear();
    for (const a of list) {
      const tr = agentRow(a);
      rows.set(a.id, tr);
      if (search && !a.id.toLowerCase().includes(search)) tr.hidden = true;
      fragment.appendChild(tr);
    }
    tbody.replaceChildren(fragment);
    renderSummary();
    renderChoices();
  }
  function updateAgent(id, a) {
    const old = rows.get(id);
    const moved = !old || !a || (agents.get(id) || {}).online !== a.online;
    if (a) agents.set(id, a); else agents.delete(id);
    if (moved) { renderAgents(); return; }
    const tr = agentRow(a);
    rows.set(id, tr);
    tr.hidden = old.hidden;
    old.replaceWith(tr);
    renderSummary();
  }
  function renderSummary() {
    let online = 0, pending = 0;
    for (const a of agents.values()) { if (a.online) online++; pending += a.pending; }
    $('summary').textContent = agents.size + ' agents, ' + online + ' online, ' + pending + ' pending';
  }
  function renderChoices() {
    const filter = $('message-filter');
    const kept = filter.value;
    const options = [el('option', 'all agents')];
    options[0].value = '';
    const list = document.createDocumentFragment();
    for (const id of Array.from(agents.keys()).sort()) {
      const o = el('option', id);
      o.value = id;
      options.push(o);
      const d = el('option');
      d.value = id;
      list.appendChild(d);
    }
    filter.replaceChildren(...options);
    filter.value = kept;
    $('agent-ids').replaceChildren(list);
  }

  // Messages
  function allMessages() {
    const list = [];
    for (const perch of messages.values()) list.push(...perch);
    const filter = $('message-filter').value;
    return list
      .filter((m) => !filter || m.to === filter || m.from === filter)
      .sort((a, b) => b.created_at - a.created_at || (a.to < b.to ? 1 : a.to > b.to ? -1 : b.id - a.id));
  }
  function messageItem(m) {
    const li = el('li');
    li.dataset.key = m.to + '#' + m.id;
    const meta = el('div', null, 'meta');
    meta.appendChild(el('span', m.from + ' → ' + m.to, 'route'));
    meta.appendChild(el('span', time(m.created_at)));
    meta.appendChild(el('span', m.delivered ? 'delivered' : 'pending', 'state ' + (m.delivered ? 'delivered' : 'pending')));
    meta.appendChild(el('span', size(m.bytes)));
    li.appendChild(meta);
    const text = m.body_left_out ? '(' + size(m.bytes) + ': too long to show here)' : m.body;
    const body = el('div', text, 'body');
    if (text.length > 160 || text.split('\n').length > 2) {
      body.classList.add('clipped');
      body.title = 'click to expand';
      body.addEventListener('click', () => body.classList.toggle('clipped'));
    }
    li.appendChild(body);
    return li;
  }
  function renderMessages() {
    const list = allMessages().slice(0, 300);
    const fragment = document.createDocumentFragment();
    for (const m of list) fragment.appendChild(messageItem(m));
    $('messages').replaceChildren(fragment);
    renderGraph();
  }

  // Who talks to whom: agents on a circle, an edge per pair, as wide as
  // the messages between them in the window.
  const SVG = 'http://www.w3.org/2000/svg';
  function svg(tag, attributes) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
    return e;
  }
  function renderGraph() {
    const windowSeconds = Number($('graph-window').value);
    const since = windowSeconds > 0 ? Date.now() / 1000 - windowSeconds : 0;
    const weights = new Map();
    const nodes = new Set();
    for (const perch of messages.values()) {
      for (const m of perch) {
        if (m.created_at < since) continue;
        const key = JSON.stringify([m.from, m.to]);
        weights.set(key, (weights.get(key) || 0) + 1);
        nodes.add(m.from); nodes.add(m.to);
      }
    }
    const graph = $('graph');
    const names = Array.from(nodes).sort().slice(0, 60);
    const at = new Map();
    const cx = 300, cy = 200, r = names.length > 1 ? 150 : 0;
    names.forEach((n, i) => {
      const angle = (2 * Math.PI * i) / Math.max(names.length, 1) - Math.PI / 2;
      at.set(n, [cx + r * Math.cos(angle), cy + r * Math.sin(angle)]);
    });
    const arrow = svg('marker', { id: 'arrow', viewBox: '0 0 10 10', refX: 5, refY: 5, markerWidth: 4, markerHeight: 4, orient: 'auto-start-reverse' });
    arrow.appendChild(svg('path', { d: 'M 0 0 L 10 5 L 0 10 z', fill: '#94a3b8' }));
    const defs = svg('defs', {});
    defs.appendChild(arrow);
    const parts = [defs];
    const most = Math.max(1, ...weights.values());
    for (const [key, count] of weights) {
      const [from, to] = JSON.parse(key);
      if (!at.has(from) || !at.has(to) || from === to) continue;
      // From one agent to the other, drawn beside the opposite direction's
      // edge and ending in an arrow short of the target's circle.
      const [ax, ay] = at.get(from), [bx, by] = at.get(to);
      const length = Math.hypot(bx - ax, by - ay) || 1;
      const ux = (bx - ax) / length, uy = (by - ay) / length;
      const ox = -uy * 3, oy = ux * 3;
      const line = svg('line', { x1: ax + ox + ux * 8, y1: ay + oy + uy * 8, x2: bx + ox - ux * 12, y2: by + oy - uy * 12,
        'stroke-width': 1 + (5 * count) / most, 'stroke-opacity': 0.7, 'marker-end': 'url(#arrow)' });
      const title = svg('title', {});
      title.textContent = from + ' → ' + to + ': ' + count;
      line.appendChild(title);
      parts.push(line);
    }
    for (const [name, [x, y]] of at) {
      const a = agents.get(name);
      const colour = !a ? '#a855f7' : a.condition === 'live' ? '#16a34a' : a.condition === 'listener' ? '#2563eb' : a.condition === 'dead' ? '#dc2626' : '#9ca3af';
      parts.push(svg('circle', { cx: x, cy: y, r: 7, fill: colour }));
      const label = svg('text', { x: x + 9, y: y + 4 });
      label.textContent = name;
      parts.push(label);
    }
    if (names.length === 0) {
      parts.length = 0;
      const empty = svg('text', { x: 20, y: 30 });
      empty.textContent = 'no messages in this window';
      parts.push(empty);
    }
    graph.replaceChildren(...parts);
  }

  // Live updates
  let version = 0;
  function connect() {
    const source = new EventSource('api/events?since=' + version);
    source.onopen = () => { $('connection').textContent = 'live'; $('connection').className = 'online'; };
    source.onerror = () => {
      $('connection').textContent = 'reconnecting…';
      $('connection').className = 'offline';
      // Refused (the server serves only so many pages at once): the browser
      // gives up on the stream, so the page asks again later itself.
      if (source.readyState === EventSource.CLOSED) setTimeout(connect, 3000 + Math.random() * 2000);
    };
    source.addEventListener('perch', (event) => {
      const update = JSON.parse(event.data);
      version = Number(event.lastEventId) || version;
      updateAgent(update.id, update.agent);
      if (update.agent) messages.set(update.id, update.messages); else messages.delete(update.id);
      renderMessages();
      window.kivUpdates = (window.kivUpdates || 0) + 1;
    });
  }

  // Acting
  $('send-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const out = $('send-result');
    out.className = '';
    out.textContent = 'sending…';
    try {
      const r = await api('api/send', { from: $('send-from').value, to: $('send-to').value, body: $('send-body').value });
      if (r.ok) {
        const how = r.route === 'listener' ? 'handed to its listener' : r.route === 'hub' ? 'queued for the hub' : r.outcome.queued ? 'queued (the agent is offline)' : 'stored in its spool';
        out.textContent = r.outcome.status + ': ' + how;
        $('send-body').value = '';
      } else {
        out.className = 'failed';
        out.textContent = r.error || (r.outcome ? r.outcome.status.replace('_', ' ') + ': nothing was sent' : 'not sent');
      }
    } catch (e) {
      out.className = 'failed';
      out.textContent = 'not sent: ' + e;
    }
  });
  $('agents').addEventListener('click', async (event) => {
    const target = event.target;
    if (target.dataset && target.dataset.stop) {
      const id = target.dataset.stop;
      if (!window.confirm('Stop ' + id + '? Its process is ended and its perch closed.')) return;
      const r = await api('api/stop', { id });
      target.textContent = r.ok ? (r.outcome.stopped.length ? 'stopped' : 'was not running') : 'failed';
      if (!r.ok) target.title = r.error || '';
      return;
    }
    const tr = target.closest('tr');
    if (tr && tr.dataset.id) {
      selected = selected === tr.dataset.id ? '' : tr.dataset.id;
      for (const row of rows.values()) row.className = row.dataset.id === selected ? 'selected' : '';
      $('message-filter').value = selected;
      $('send-to').value = selected || $('send-to').value;
      renderMessages();
    }
  });
  $('agent-search').addEventListener('input', () => {
    const search = $('agent-search').value.trim().toLowerCase();
    for (const [id, tr] of rows) tr.hidden = !!search && !id.toLowerCase().includes(search);
  });
  $('message-filter').addEventListener('change', renderMessages);
  $('graph-window').addEventListener('change', renderGraph);
  function renderDoctor(r) {
    const rows = [];
    for (const c of r.checks) {
      const tr = el('tr');
      tr.appendChild(el('td', c.status, c.status));
      tr.appendChild(el('td', c.name));
      tr.appendChild(el('td', c.detail));
      rows.push(tr);
    }
    $('doctor').tBodies[0].replaceChildren(...rows);
    $('doctor-result').textContent = r.pass_count + ' pass, ' + r.warn_count + ' warn, ' + r.fail_count + ' fail';
  }
  $('doctor-run').addEventListener('click', async () => renderDoctor(await api('api/doctor')));
  $('doctor-fix').addEventListener('click', async () => {
    if (!window.confirm('Repair what is dead: remove stale ready markers, dead registry entries and pid files?')) return;
    renderDoctor(await api('api/doctor/fix', {}));
  });

  async function load() {
    const started = performance.now();
    const [a, m] = await Promise.all([api('api/agents'), api('api/messages')]);
    version = a.version;
    for (const agent of a.agents) agents.set(agent.id, agent);
    for (const message of m.messages) {
      if (!messages.has(message.to)) messages.set(message.to, []);
      messages.get(message.to).push(message);
    }
    renderAgents();
    renderMessages();
    connect();
    window.kivLoadedIn = performance.now() - started;
    document.body.dataset.ready = '1';
  }
  load();
})();
)KIVJS";
}

}  // namespace kiv::web
