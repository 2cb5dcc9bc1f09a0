// A self-contained flame-graph page of the CPU samples of a profile: the
// stacks are merged from the root, each frame is a rectangle as wide as its
// share of the CPU samples shown, the callers below their callees. The page
// carries the stacks as data and draws them itself, so that it can show one
// endpoint's samples (the picker: the `trace_endpoint` label of each sample),
// mark the frames whose name or file matches a search, and zoom on a click.

import { cpuSamples, type ProfileSample } from './report.js';

const ROW = 18;
const WIDTH = 1200;

const escape = (text: string): string => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

/** The label of samples outside any span, in the picker. */
export const NO_ENDPOINT = '(no span)';
/** The label of traced samples whose span the processor did not keep. */
export const UNKNOWN_ENDPOINT = '(span not kept)';

export interface FlameGraphOptions {
  title?: string;
  subtitle?: string;
  /** ms of CPU each sample stands for */
  sampleMs?: number;
}

export function flameGraphHtml(samples: ProfileSample[], options: FlameGraphOptions = {}): string {
  const { title = 'CPU flame graph', subtitle = '', sampleMs = 1 } = options;
  // frames and endpoints as indices; stacks outermost frame first
  const frameIds = new Map<string, number>();
  const frames: [string, string][] = [];
  const endpointIds = new Map<string, number>();
  const endpoints: string[] = [];
  const stacks: [number[], number, number][] = [];
  for (const sample of samples) {
    const count = cpuSamples(sample);
    if (count === 0) continue;
    const ids: number[] = [];
    for (let i = sample.stack.length - 1; i >= 0; i--) {
      const { name, where } = sample.stack[i]!;
      const key = `${name}\0${where}`;
      let id = frameIds.get(key);
      if (id === undefined) {
        id = frames.length;
        frameIds.set(key, id);
        frames.push([name, where]);
      }
      ids.push(id);
    }
    const endpoint = sample.labels['trace_endpoint'] ?? (sample.labels['trace_id'] === undefined ? NO_ENDPOINT : UNKNOWN_ENDPOINT);
    let e = endpointIds.get(endpoint);
    if (e === undefined) {
      e = endpoints.length;
      endpointIds.set(endpoint, e);
      endpoints.push(endpoint);
    }
    stacks.push([ids, e, count]);
  }
  // JSON inside a script element: no '<' that could end it
  const data = JSON.stringify({ frames, endpoints, stacks, sampleMs }).replace(/</g, '\\u003c');

  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>${escape(title)}</title>
<style>
body { font: 13px sans-serif; margin: 16px; color: #222; }
h1 { font-size: 18px; margin: 0 0 4px; } p { margin: 0 0 8px; color: #555; }
.bar { display: flex; gap: 16px; align-items: center; margin: 0 0 8px; }
.bar label { display: flex; gap: 6px; align-items: center; }
#search { width: 220px; } #endpoint { max-width: 420px; }
#status { color: #333; min-height: 1.3em; margin: 0 0 6px; font-family: monospace; }
svg text { font: 11px monospace; fill: #000; pointer-events: none; }
g.f { cursor: pointer; } g.f:hover rect { stroke: #000; stroke-width: 0.5; }
g.f.match rect { fill: #d43fd4; }
</style></head><body>
<h1>${escape(title)}</h1>
<p>${escape(subtitle)} CPU samples only: the host's (idle) samples, taken while the event loop waited, are left out.
Hover a frame for its share; click to zoom, click the bottom frame to zoom out.</p>
<div class="bar">
<label>Endpoint <select id="endpoint"></select></label>
<label>Search <input id="search" type="search" placeholder="function or file"></label>
</div>
<div id="status"></div>
<svg id="fg" width="${WIDTH}" height="${ROW}" xmlns="http://www.w3.org/2000/svg"></svg>
<script id="data" type="application/json">${data}</script>
<script>
(function () {
  var W = ${WIDTH}, ROW = ${ROW}, MIN_PX = 0.5;
  var data = JSON.parse(document.getElementById('data').textContent);
  var svg = document.getElementById('fg');
  var picker = document.getElementById('endpoint');
  var search = document.getElementById('search');
  var status = document.getElementById('status');
  var zoomPath = [];
  var ms = function (n) { return (n * data.sampleMs).toFixed(0) + ' ms'; };
  function esc(s) { return String(s).replace(/[&<>"']/g, function (c) { return '&#' + c.charCodeAt(0) + ';'; }); }
  function colour(name) {
    var h = 0;
    for (var i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) >>> 0;
    return 'hsl(' + (10 + (h % 45)) + ', ' + (70 + (h % 20)) + '%, ' + (52 + ((h >>> 8) % 14)) + '%)';
  }

  // CPU samples per endpoint, for the picker
  var totals = data.endpoints.map(function () { return 0; }), all = 0;
  data.stacks.forEach(function (s) { totals[s[1]] += s[2]; all += s[2]; });
  var order = data.endpoints.map(function (_, i) { return i; }).sort(function (a, b) { return totals[b] - totals[a]; });
  picker.innerHTML = '<option value="">all endpoints \u2014 ' + ms(all) + ' CPU</option>' + order.map(function (i) {
    return '<option value="' + i + '">' + esc(data.endpoints[i]) + ' \u2014 ' + ms(totals[i]) + ', ' +
      (all ? (totals[i] / all * 100).toFixed(1) : '0.0') + '%</option>';
  }).join('');

  function tree(endpoint) {
    var root = { f: -1, value: 0, children: new Map() };
    data.stacks.forEach(function (s) {
      if (endpoint !== '' && s[1] !== +endpoint) return;
      root.value += s[2];
      var node = root;
      s[0].forEach(function (f) {
        var child = node.children.get(f);
        if (!child) node.children.set(f, child = { f: f, value: 0, children: new Map() });
        child.value += s[2];
        node = child;
      });
    });
    return root;
  }
  function nameOf(node) { return node.f < 0 ? 'all' : data.frames[node.f][0]; }
  function whereOf(node) { return node.f < 0 ? '' : data.frames[node.f][1]; }
  function matches(node, term) {
    if (!term || node.f < 0) return false;
    return (nameOf(node) + ' ' + whereOf(node)).toLowerCase().indexOf(term) >= 0;
  }

  function draw() {
    var root = tree(picker.value), term = search.value.trim().toLowerCase();
    // the zoomed frame: the deepest frame of the path that this endpoint has
    var chain = [root], node = root;
    for (var i = 0; i < zoomPath.length; i++) {
      var next = node.children.get(zoomPath[i]);
      if (!next) break;
      chain.push(node = next);
    }
    zoomPath = zoomPath.slice(0, chain.length - 1);
    var focus = chain[chain.length - 1];
    var rows = [], depthMax = 0, matched = 0;
    // ancestors of the zoomed frame span the width
    chain.forEach(function (n, d) { rows.push({ node: n, x: 0, w: 1, d: d, path: zoomPath.slice(0, d) }); });
    function walk(n, x, d, path, inMatch) {
      var hit = matches(n, term);
      if (hit && !inMatch) matched += n.value;
      var kids = Array.from(n.children.values()).sort(function (a, b) {
        var p = nameOf(a), q = nameOf(b); return p < q ? -1 : p > q ? 1 : 0;
      });
      var cx = x;
      kids.forEach(function (k) {
        var w = focus.value ? k.value / focus.value : 0, kp = path.concat([k.f]);
        if (w * W >= MIN_PX) {
          rows.push({ node: k, x: cx, w: w, d: d + 1, path: kp, hit: matches(k, term) });
          if (d + 1 > depthMax) depthMax = d + 1;
        }
        walk(k, cx, d + 1, kp, inMatch || hit);
        cx += w;
      });
    }
    // a match below the zoomed frame counts once, with what it calls
    var chainHit = chain.some(function (n) { return matches(n, term); });
    if (chainHit) matched = focus.value;
    walk(focus, 0, chain.length - 1, zoomPath.slice(), chainHit);
    depthMax = Math.max(depthMax, chain.length - 1);
    var height = (depthMax + 1) * ROW;
    svg.setAttribute('height', height);
    svg.innerHTML = rows.map(function (r, i) {
      var share = root.value ? r.node.value / root.value : 0, w = r.w * W;
      var label = nameOf(r.node) + (whereOf(r.node) ? ' (' + whereOf(r.node) + ')' : '');
      var room = Math.floor((w - 6) / 6.6), name = nameOf(r.node);
      var shown = room < 3 ? '' : name.length <= room ? name : name.slice(0, room - 1) + '\u2026';
      var hit = matches(r.node, term);
      return '<g class="f' + (hit ? ' match' : '') + '" data-i="' + i + '">' +
        '<title>' + esc(label + ': ' + r.node.value + ' samples, ' + ms(r.node.value) + ', ' + (share * 100).toFixed(1) + '%') + '</title>' +
        '<rect x="' + (r.x * W) + '" y="' + (height - (r.d + 1) * ROW) + '" width="' + Math.max(w - 1, 0.5) + '" height="' + (ROW - 1) +
        '" rx="2" fill="' + colour(name) + '"/>' +
        '<text x="' + (r.x * W + 3) + '" y="' + (height - r.d * ROW - 5) + '">' + esc(shown) + '</text></g>';
    }).join('');
    Array.prototype.forEach.call(svg.querySelectorAll('g.f'), function (g) {
      g.addEventListener('click', function () { zoomPath = rows[+g.getAttribute('data-i')].path.slice(); draw(); });
    });
    var what = picker.value === '' ? 'all endpoints' : data.endpoints[+picker.value];
    var text = what + ': ' + root.value + ' CPU samples, ' + ms(root.value) +
      (all ? ' (' + (root.value / all * 100).toFixed(1) + '% of all CPU)' : '');
    if (term) text += ' \u2014 "' + search.value.trim() + '" matches ' + ms(matched) + ', ' +
      (root.value ? (matched / root.value * 100).toFixed(1) : '0.0') + '% of it';
    status.textContent = text;
  }
  picker.addEventListener('change', draw);
  search.addEventListener('input', draw);
  draw();
})();
</script>
</body></html>
`;
}
