/*
 * Holds the page's style sheet as one string built into the program, which the server copies into
 * its answer for app.css. Colours are custom properties on :root, so the badges, message states
 * and doctor results stay in step: a pending message and a warn check both take --pending. The
 * rules match element ids and class names, so a name changed in the markup or the script must
 * change here too. The layout has two columns and falls to one at a width of 900px or less.
 */
#include "web/assets.hpp"

namespace kiv::web {

// The view points into a string literal, so it stays valid for the whole run and the caller frees
// nothing.
std::string_view page_styles() {
  // The raw string ends only at a closing parenthesis followed by KIVCSS and a quote, so the CSS
  // may hold its own parentheses and quotes unescaped. The server's content policy admits styles
  // from its own origin only, which is why rules belong here and not inline in the page.
  return R"KIVCSS(
:root { --fg: #1d2330; --muted: #6b7280; --line: #e3e6ec; --bg: #f7f8fa; --card: #fff;
  --live: #16a34a; --listener: #2563eb; --offline: #9ca3af; --dead: #dc2626; --pending: #d97706; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
header { display: flex; gap: 1em; align-items: baseline; padding: .6em 1em; background: #1d2330; color: #fff; }
header h1 { margin: 0; font-size: 1.2em; }
#summary { color: #cbd5e1; }
#connection { margin-left: auto; font-size: .9em; }
#connection.online { color: #86efac; }
#connection.offline { color: #fca5a5; }
main { display: grid; grid-template-columns: minmax(0, 3fr) minmax(0, 2fr); gap: 1em; padding: 1em; }
section { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: .6em .8em; min-width: 0; }
h2 { font-size: 1em; margin: .2em 0 .6em; display: flex; gap: .6em; align-items: center; }
.scroll { max-height: 22em; overflow: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .2em .5em; border-bottom: 1px solid var(--line); white-space: nowrap; }
th { position: sticky; top: 0; background: var(--card); font-weight: 600; color: var(--muted); }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.selected td { background: #eef2ff; }
.badge { display: inline-block; padding: 0 .5em; border-radius: 1em; color: #fff; font-size: .85em; }
.badge.live { background: var(--live); } .badge.listener { background: var(--listener); }
.badge.offline { background: var(--offline); } .badge.dead { background: var(--dead); }
.pending { color: var(--pending); font-weight: 600; }
#messages { list-style: none; margin: 0; padding: 0; max-height: 22em; overflow: auto; }
#messages li { border-bottom: 1px solid var(--line); padding: .3em 0; }
#messages .meta { color: var(--muted); font-size: .85em; display: flex; gap: .6em; }
#messages .state.pending { color: var(--pending); } #messages .state.delivered { color: var(--live); }
#messages .body { white-space: pre-wrap; overflow-wrap: anywhere; margin: .2em 0 0; font-family: ui-monospace, monospace; font-size: .9em; }
#messages .body.clipped { max-height: 3.2em; overflow: hidden; cursor: pointer; }
#graph { width: 100%; height: 22em; }
#graph text { font-size: 11px; fill: var(--fg); }
#graph line { stroke: #94a3b8; }
#send-form { display: grid; grid-template-columns: 1fr 1fr; gap: .4em; }
#send-form textarea, #send-form button, #send-form output { grid-column: 1 / -1; }
input, textarea, select, button { font: inherit; }
button { cursor: pointer; }
td button { font-size: .85em; }
#doctor td { white-space: normal; }
#doctor td:nth-child(-n+2) { white-space: nowrap; }
#doctor td.pass { color: var(--live); } #doctor td.warn { color: var(--pending); } #doctor td.fail { color: var(--dead); }
output { display: block; color: var(--muted); min-height: 1.2em; }
output.failed { color: var(--dead); }
@media (max-width: 900px) { main { grid-template-columns: 1fr; } }
)KIVCSS";
}

}  // namespace kiv::web
