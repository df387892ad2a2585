/*
 * Builds the status page by putting the snapshot's JSON between two fixed pieces of HTML. The
 * first piece ends inside an open script element of type application/json, which a browser keeps
 * as data and does not run; the second closes it and carries the script that draws the page. That
 * script draws once from the embedded JSON, then fetches status.json again and again and passes
 * each answer to the same render(). Both paths thus depend on the one shape that toJson() gives,
 * and the ids and classes the script uses must match those in the first piece.
 */
#include "tolvrane/ops/status_page.hpp"

#include "tolvrane/ops/status_json.hpp"

namespace tolvrane::status {

namespace {

// Everything the page writes from the snapshot goes through textContent, so
// no workspace name or error text can become markup.
constexpr const char* kHead = R"page(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tolvrane status</title>
<style>
body{font:14px/1.45 system-ui,sans-serif;margin:1.5em 2em;color:#1d2330;background:#f5f6f8}
h1{font-size:1.35em;margin:0 0 .3em}
#instance{display:flex;flex-wrap:wrap;gap:.3em 1.6em;color:#505868;margin-bottom:1em}
#instance b{color:#1d2330;font-weight:600}
table{border-collapse:collapse;width:100%;background:#fff;box-shadow:0 1px 3px #0002}
th,td{text-align:left;vertical-align:top;padding:.55em .8em;border-bottom:1px solid #e3e6eb}
th{background:#eceff3;font-weight:600;font-size:.92em}
td small{display:block;color:#6a7282}
td.name{font-weight:600}
td.export{min-width:17em}
td.refresh{max-width:34em;overflow-wrap:anywhere}
code{font:12px ui-monospace,monospace;word-break:break-all}
.ok{color:#1a7f37}
.bad{color:#b42318;font-weight:600}
tr.failed td{background:#fdeeec}
tr.failed td.name{box-shadow:inset 4px 0 #b42318}
#stale{display:none;background:#fff1cc;border:1px solid #e8c15a;padding:.4em .8em;margin-bottom:1em}
footer{color:#6a7282;margin-top:.8em;font-size:12px}
</style></head><body>
<h1>tolvrane status</h1>
<div id="instance"></div>
<div id="stale">The status could not be read just now; retrying.</div>
<table><thead><tr><th>Workspace</th><th>Export</th><th>Last refresh</th><th>Invalidation</th>
<th>Notifications</th><th>Waiting for a change</th></tr></thead><tbody id="rows"></tbody></table>
<footer id="updated"></footer>
<script id="snapshot" type="application/json">)page";

// The script redraws everything from each snapshot and keeps no state between them. Ages compare
// the snapshot's times with its "now", so a wrong browser clock does not distort them; when()
// shows times in the browser's time zone. ago() changes unit at 90 s, 90 min and 36 h: 5400 s
// gives "1.5 h ago". bytes() divides by 1024: 1536 gives "1.5 KiB". A row is marked failed by its
// last refresh or by the last notification of one of its hooks. poll() sets its next timer only
// once an answer or error is in, so requests do not overlap, and a failure leaves the old rows
// under the notice.
constexpr const char* kTail = R"page(</script>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function bytes(n) {
  const units = ["B", "KiB", "MiB", "GiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + " " + units[i];
}
function ago(t, now) {
  const s = Math.max(0, (Date.parse(now) - Date.parse(t)) / 1000);
  if (s < 90) return Math.round(s) + " s ago";
  if (s < 5400) return Math.round(s / 60) + " min ago";
  if (s < 129600) return (s / 3600).toFixed(1) + " h ago";
  return (s / 86400).toFixed(1) + " days ago";
}
const pad = (n) => String(n).padStart(2, "0");
function when(t) {
  const d = new Date(t);
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " +
         pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
}
// A cell of lines: [text, class, small?].
function cell(lines, cls) {
  const td = el("td", undefined, cls);
  for (const [text, c, small] of lines) td.appendChild(el(small ? "small" : "div", text, c));
  return td;
}
function instanceFacts(i, now) {
  const facts = [["version", i.version], ["started", when(i.started)],
    ["last reload", i.lastReload ? when(i.lastReload.at) + " " + i.lastReload.outcome +
      (i.lastReload.why ? ": " + i.lastReload.why : "") : "none"],
    ["upstream", i.upstream],
    ["client connections", String(i.connections)],
    ["workspaces", i.workspaces.known + " of at most " + i.workspaces.max],
    ["idle upstream", i.idleUpstream.map((h) => h.host + ": " + h.connections).join(", ") || "none"]];
  const box = $("instance");
  box.replaceChildren();
  for (const [name, value] of facts) {
    const span = el("span", name + " ");
    span.appendChild(el("b", value));
    box.appendChild(span);
  }
  if (!i.group) return;
  const g = i.group;
  const span = el("span", "group ");
  span.appendChild(el("b", g.connected ? "connected" : "NOT CONNECTED", g.connected ? "ok" : "bad"));
  let text = " to " + g.redis + (g.since ? " since " + when(g.since) : "");
  if (g.lastMessage)
    text += "; last message " + ago(g.lastMessage.at, now) + ": " + g.lastMessage.workspace +
            " by " + g.lastMessage.user + " from " + g.lastMessage.instance;
  span.appendChild(document.createTextNode(text));
  box.appendChild(span);
}
function exportCell(e, now) {
  if (!e) return cell([["not cached yet", "bad"]], "export");
  const variants = e.variants.map((v) => v.coding + " " + bytes(v.size)).join(", ");
  const td = cell([[bytes(e.size) + (variants ? " (" + variants + ")" : "")],
                   ["version of " + when(e.time) + ", " + ago(e.time, now) +
                    (e.source ? ", from " + e.source : ""), "", true]], "export");
  td.insertBefore(el("code", e.etag), td.firstChild);
  return td;
}
function refreshCell(r, now) {
  if (!r) return cell([["none yet", "", true]], "refresh");
  const facts = ["at " + when(r.at) + " (" + ago(r.at, now) + ")", "for " + r.requestedBy,
                 "took " + r.seconds.toFixed(2) + " s"].join(", ");
  if (!r.ok) return cell([["\u2717 FAILED", "bad"], [r.error, "bad"], [facts, "", true]], "refresh");
  return cell([[r.changed ? "\u2713 changed" : "\u2713 unchanged", "ok"], [facts, "", true]], "refresh");
}
function invalidationCell(v, now) {
  if (!v) return cell([["no worker yet", "", true]]);
  const worker = v.worker === "refreshing" ? "refreshing now"
      : v.worker === "pausing" ? "pausing, may refresh again at " + when(v.nextRun).slice(11)
      : "ready for the next invalidation";
  const lines = [[v.pending ? "one waiting" : "none waiting"], [worker, "", true]];
  if (v.lastAsked) lines.push(["last asked by " + v.lastAsked.by + ", " + ago(v.lastAsked.at, now), "", true]);
  return cell(lines);
}
function hooksCell(hooks, now) {
  if (!hooks.length) return cell([["no hooks", "", true]]);
  const lines = [];
  for (const h of hooks) {
    lines.push([h.channel + " (" + h.type + ", " + h.target + ")"]);
    if (!h.last) lines.push(["not notified yet", "", true]);
    else if (h.last.ok) lines.push(["\u2713 ok " + ago(h.last.at, now), "ok", true]);
    else lines.push(["\u2717 FAILED " + ago(h.last.at, now) + ": " + h.last.error, "bad", true]);
  }
  return cell(lines);
}
function render(s) {
  instanceFacts(s.instance, s.now);
  const rows = [];
  for (const w of s.workspaces) {
    const tr = el("tr");
    const failed = (w.lastRefresh && !w.lastRefresh.ok) || w.hooks.some((h) => h.last && !h.last.ok);
    if (failed) tr.className = "failed";
    tr.append(cell([[w.name]], "name"), exportCell(w.export, s.now), refreshCell(w.lastRefresh, s.now),
              invalidationCell(w.invalidation, s.now), hooksCell(w.hooks, s.now),
              cell([[w.waiting.requests + " requests, " + w.waiting.streams + " streams"]]));
    rows.push(tr);
  }
  if (!rows.length) {
    const tr = el("tr");
    tr.appendChild(cell([["No workspace seen yet."]]));
    rows.push(tr);
  }
  $("rows").replaceChildren(...rows);
  $("updated").textContent = "As of " + when(s.now) + "; this page reads the status every 2 s.";
}
render(JSON.parse($("snapshot").textContent));
async function poll() {
  try {
    const answer = await fetch("status.json", {cache: "no-store"});
    if (!answer.ok) throw new Error(answer.status);
    render(await answer.json());
    $("stale").style.display = "none";
  } catch (e) {
    $("stale").style.display = "block";
  }
  setTimeout(poll, 2000);
}
setTimeout(poll, 2000);
</script></body></html>
)page";

}  // namespace

std::string toHtml(const Snapshot& snapshot) {
    // The JSON writer escapes <, > and &, so the document cannot end the script element.
    return kHead + toJson(snapshot) + kTail;
}

}  // namespace tolvrane::status
