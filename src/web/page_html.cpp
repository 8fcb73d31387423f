/*
 * Supplies the page's fixed HTML frame as one string. Table bodies, message list, graph and agent
 * choices are empty here; app.js fills them by element id once the document is parsed, which
 * `defer` ensures.
 */
#include "web/assets.hpp"

namespace kiv::web {

// The view points into a string literal, so it stays valid for the whole run. The text still holds
// the {{TOKEN}} marker: the script sends that meta tag's content with each api() call, so the
// token has to be put in before the page goes out.
std::string_view page_html() {
  // The ids are shared with the script, whose lookups by id find nothing if one is renamed here
  // alone. The nine agent headings stand in the order in which agentRow adds its cells. The
  // graph's times are in seconds, with 0 for no limit, and its 600 by 400 view box fits the circle
  // drawn around 300, 200.
  return R"KIVPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="kiv-token" content="{{TOKEN}}">
<title>kiv web</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="app.css">
<script src="app.js" defer></script>
</head>
<body>
<header>
  <h1>kiv</h1>
  <span id="summary"></span>
  <span id="connection" class="offline">connecting…</span>
</header>
<main>
<section id="agents-section">
  <h2>Agents <input id="agent-search" type="search" placeholder="filter by id"></h2>
  <div class="scroll">
  <table id="agents">
    <thead><tr><th>id</th><th>state</th><th>pid</th><th>session</th><th>started</th><th>pending</th><th>newest</th><th>host</th><th></th></tr></thead>
    <tbody></tbody>
  </table>
  </div>
</section>
<section id="messages-section">
  <h2>Messages
    <select id="message-filter"><option value="">all agents</option></select>
  </h2>
  <ol id="messages"></ol>
</section>
<section id="graph-section">
  <h2>Who talks to whom
    <select id="graph-window">
      <option value="600">last 10 minutes</option>
      <option value="3600" selected>last hour</option>
      <option value="86400">last day</option>
      <option value="0">all kept</option>
    </select>
  </h2>
  <svg id="graph" viewBox="0 0 600 400" role="img" aria-label="messages between agents"></svg>
</section>
<section id="act-section">
  <h2>Send a message</h2>
  <form id="send-form">
    <label>from <input id="send-from" value="user" required></label>
    <label>to <input id="send-to" list="agent-ids" required></label>
    <datalist id="agent-ids"></datalist>
    <textarea id="send-body" rows="3" placeholder="message" required></textarea>
    <button type="submit">Send</button>
    <output id="send-result"></output>
  </form>
  <h2>Doctor <button id="doctor-run" type="button">Check</button> <button id="doctor-fix" type="button">Repair…</button></h2>
  <table id="doctor"><tbody></tbody></table>
  <output id="doctor-result"></output>
</section>
</main>
</body>
</html>
)KIVPAGE";
}

}  // namespace kiv::web
