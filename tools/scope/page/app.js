// mivo-scope's page: four axes live from the server's event stream, the held
// capture, and the controls. Numbers are checked here before anything is sent,
// and the server checks them again; either's message stands beside the field.
'use strict';

const AXES = 4;
const TRACES = ['setpoint', 'position', 'error', 'drive', 'current', 'true_position'];
const COLOURS = ['#888', '#06c', '#c00', '#080', '#c80', '#a0a'];
const INT32 = [-2147483648, 2147483647];

const params = new URLSearchParams(location.search);
const token = params.get('token') || '';
let session = '';
let rate = 1000;
let events = null;
let mode = 'live';
let heldCount = 0;
let held = null; // {t: [...], axes: [[trace arrays]]}
let heldScales = false; // the held capture's scales are set anew at the next draw
let showGains = null; // the axis whose gain fields take the state's gains once
const proposals = []; // per axis, the last tune proposal seen

// The page's own figures, read by the browser tests and shown in #stats.
const figures = { frames: 0, dropped: 0, thinned: 0, stepPressed: null, stepTarget: null, stepAxis: null,
  stepPlotted: null, latencyMs: null };
window.mivoScope = { figures, charts: [], live: null, held: () => held, state: null, session: () => session };

function headers(json) {
  const h = {};
  if (json) h['Content-Type'] = 'application/json';
  if (token) h['X-Mivo-Token'] = token;
  if (session) h['X-Mivo-Session'] = session;
  return h;
}

function query(extra) {
  const q = new URLSearchParams(extra || {});
  if (token) q.set('token', token);
  if (session) q.set('session', session);
  const s = q.toString();
  return s ? '?' + s : '';
}

async function post(path, body) {
  const res = await fetch(path, { method: 'POST', headers: headers(true), body: JSON.stringify(body) });
  let answer = {};
  try { answer = await res.json(); } catch (e) { answer = { ok: false, error: res.statusText }; }
  answer.status = res.status;
  return answer;
}

function say(text) { document.getElementById('message').textContent = text || ''; }

// --- live data: per axis, time and six traces, at most the view's length ----------
const live = { t: [], axes: [] };
for (let a = 0; a < AXES; a++) live.axes.push(TRACES.map(() => []));
window.mivoScope.live = live;
let dirty = false;

function viewSeconds() { return Number(document.getElementById('window').value); }

function addFrames(msg) {
  if (msg.dropped > 0) {
    figures.dropped += msg.dropped;
    // A gap: the line breaks where frames were dropped.
    live.t.push(live.t.length ? live.t[live.t.length - 1] + 1 / rate : 0);
    for (const axis of live.axes) for (const tr of axis) tr.push(null);
  }
  if (msg.thinned) figures.thinned++;
  for (let k = 0; k < msg.period.length; k++) {
    live.t.push(msg.period[k] / rate);
    for (let a = 0; a < AXES; a++)
      for (let tr = 0; tr < TRACES.length; tr++) live.axes[a][tr].push(msg.axes[a][tr][k]);
  }
  figures.frames += msg.period.length;
  const keep = Math.ceil(viewSeconds() * rate) + 1;
  if (live.t.length > keep * 1.25) {
    const cut = live.t.length - keep;
    live.t.splice(0, cut);
    for (const axis of live.axes) for (const tr of axis) tr.splice(0, cut);
  }
  dirty = true;
}

// Min and max per pixel column of what is shown, so that no spike is lost
// however many frames fall on one pixel.
function thin(t, traces, columns) {
  const n = t.length;
  if (n <= columns * 2) return [t, ...traces];
  const per = n / columns;
  const out = [[]];
  for (const _ of traces) out.push([]);
  for (let c = 0; c < columns; c++) {
    const from = Math.floor(c * per), to = Math.min(n, Math.floor((c + 1) * per));
    if (to <= from) continue;
    out[0].push(t[from], t[Math.floor((from + to) / 2)]);
    traces.forEach((tr, i) => {
      let lo = null, hi = null, loAt = from, hiAt = from;
      for (let k = from; k < to; k++) {
        const x = tr[k];
        if (x === null || x === undefined) continue;
        if (lo === null || x < lo) { lo = x; loAt = k; }
        if (hi === null || x > hi) { hi = x; hiAt = k; }
      }
      if (loAt <= hiAt) out[i + 1].push(lo, hi); else out[i + 1].push(hi, lo);
    });
  }
  return out;
}

// --- charts ----------------------------------------------------------------------------
const cursorsAB = { a: null, b: null };
function makeChart(el, axis) {
  const series = [{ label: 't (s)', value: (u, v) => (v === null || v === undefined) ? '' : v.toFixed(4) }];
  TRACES.forEach((name, i) => series.push({
    label: name, stroke: COLOURS[i], width: 1, spanGaps: false,
    scale: (name === 'drive' || name === 'current') ? 'drive' : 'counts',
    show: name !== 'current' && name !== 'error',
  }));
  const opts = {
    width: Math.max(300, el.clientWidth || 560), height: 230, series,
    scales: { x: { time: false }, counts: {}, drive: {} },
    axes: [{}, { scale: 'counts', label: 'counts' }, { scale: 'drive', side: 1, label: 'drive', grid: { show: false } }],
    cursor: { drag: { x: true, y: false } },
    hooks: { draw: [u => drawMarks(u)] },
  };
  const chart = new uPlot(opts, [[], [], [], [], [], [], []], el);
  chart.axis = axis;
  chart.over.addEventListener('click', e => {
    const t = chart.posToVal(chart.cursor.left, 'x');
    if (e.shiftKey) cursorsAB.b = t; else cursorsAB.a = t;
    showCursors();
    window.mivoScope.charts.forEach(c => c.redraw(false));
  });
  chart.over.addEventListener('wheel', e => {
    if (mode !== 'held') return;
    e.preventDefault();
    const { min, max } = chart.scales.x, shift = (max - min) * (e.deltaY > 0 ? 0.2 : -0.2);
    chart.setScale('x', { min: min + shift, max: max + shift });
  }, { passive: false });
  return chart;
}

function drawMarks(u) {
  const ctx = u.ctx, top = u.bbox.top, height = u.bbox.height;
  const line = (t, colour, dash) => {
    if (t === null || t < u.scales.x.min || t > u.scales.x.max) return;
    const x = Math.round(u.valToPos(t, 'x', true));
    ctx.save(); ctx.strokeStyle = colour; ctx.setLineDash(dash); ctx.lineWidth = 2;
    ctx.beginPath(); ctx.moveTo(x, top); ctx.lineTo(x, top + height); ctx.stroke(); ctx.restore();
  };
  if (mode === 'held' && held) line(0, '#c60', []); // the trigger
  line(cursorsAB.a, '#444', [4, 4]);
  line(cursorsAB.b, '#444', [1, 3]);
}

function valueAt(axis, trace, t) {
  const src = mode === 'held' && held ? held : live;
  let best = -1, d = Infinity;
  for (let k = 0; k < src.t.length; k++) { const e = Math.abs(src.t[k] - t); if (e < d) { d = e; best = k; } }
  return best < 0 ? null : src.axes[axis][trace][best];
}

function showCursors() {
  const el = document.getElementById('cursors');
  const part = (name, t) => t === null ? '' : `${name} t=${t.toFixed(4)} s pos0=${valueAt(0, 1, t)} `;
  let text = part('A', cursorsAB.a) + part('B', cursorsAB.b);
  if (cursorsAB.a !== null && cursorsAB.b !== null) text += `Δt=${(cursorsAB.b - cursorsAB.a).toFixed(4)} s`;
  el.textContent = text || 'click: cursor A, shift-click: cursor B';
}

function redraw() {
  requestAnimationFrame(redraw);
  if (!dirty) return;
  dirty = false;
  const src = mode === 'held' && held ? held : live;
  window.mivoScope.charts.forEach((chart, a) => {
    const columns = Math.max(100, chart.bbox.width / devicePixelRatio | 0);
    let t = src.t, traces = src.axes[a];
    if (mode === 'live' && t.length) {
      const from = t[t.length - 1] - viewSeconds();
      let k = 0;
      while (k < t.length && t[k] < from) k++;
      t = t.slice(k); traces = traces.map(x => x.slice(k));
    }
    chart.setData(thin(t, traces, columns), mode !== 'held' || heldScales);
  });
  heldScales = false;
  if (figures.stepPressed !== null && figures.stepPlotted === null) {
    const sp = live.axes[figures.stepAxis][0];
    if (sp.length && sp[sp.length - 1] === figures.stepTarget) {
      figures.stepPlotted = performance.now();
      figures.latencyMs = figures.stepPlotted - figures.stepPressed;
    }
  }
  document.getElementById('stats').textContent =
    `${figures.frames} frames, ${figures.dropped} dropped, ${figures.thinned} thinned` +
    (figures.latencyMs !== null ? `, step to plot ${figures.latencyMs.toFixed(0)} ms` : '');
}

// --- state -----------------------------------------------------------------------------
function showState(s) {
  window.mivoScope.state = s;
  rate = s.rate_hz || rate;
  document.getElementById('board').textContent = `${s.board}, ${rate} Hz servo; drive and current every ${s.batch} periods`;
  const cs = document.getElementById('control-state');
  cs.textContent = s.control === 'you' ? 'controlling' : s.control === 'other' ? 'watching (another page controls)' : 'watching';
  cs.className = s.control === 'you' ? 'you' : '';
  document.getElementById('take').hidden = s.control === 'you';
  document.getElementById('release').hidden = s.control !== 'you';
  if (s.control !== 'you' && session) session = '';
  s.axes.forEach((a, n) => {
    const panel = panels[n];
    panel.querySelector('.mode').textContent = a.mode;
    panel.querySelector('.note').textContent = a.note;
    if (a.gains) for (const f of ['p', 'i', 'd', 'max_integral']) {
      const input = panel.querySelector(`[data-f="${f}"]`);
      if ((input.value === '' && document.activeElement !== input) || showGains === n) input.value = a.gains[f];
    }
  });
  showGains = null;
  // A tune's proposal goes into the gain fields once, to be set or saved.
  s.axes.forEach((a, n) => {
    const key = JSON.stringify(a.proposed);
    if (a.proposed && proposals[n] !== undefined && proposals[n] !== key)
      for (const f of ['p', 'i', 'd', 'max_integral']) panels[n].querySelector(`[data-f="${f}"]`).value = a.proposed[f];
    proposals[n] = key;
  });
  const ts = document.getElementById('t-state');
  const fired = s.capture.held > heldCount;
  ts.textContent = s.capture.state + (s.capture.held ? ` — fired, capture ${s.capture.held} held` : '');
  ts.className = s.capture.held ? 'fired' : '';
  if (fired) { heldCount = s.capture.held; loadCapture(); }
}

async function loadCapture() {
  const res = await fetch('/api/capture' + query(), { headers: headers(false) });
  const c = await res.json();
  const t = c.period.map((p, k) => (k - c.trigger) / c.rate_hz);
  held = { t, axes: c.axes, count: c.count, trigger: c.trigger };
  heldScales = true;
  if (mode === 'held') dirty = true;
}

function connect() {
  if (events) events.close();
  events = new EventSource('/api/events' + query());
  events.addEventListener('frames', e => addFrames(JSON.parse(e.data)));
  events.addEventListener('state', e => showState(JSON.parse(e.data)));
}

// --- fields and commands ---------------------------------------------------------------
function clearErrors(root) { root.querySelectorAll('.err').forEach(e => { e.textContent = ''; }); }

// Checks as the server does; the message, or null.
function checkInteger(text, min, max) {
  if (!/^[+-]?(0[xX][0-9a-fA-F]+|[0-9]+)$/.test(text.trim())) return `a whole number from ${min} to ${max}`;
  const v = Number(text.trim());
  return v < min || v > max ? `a whole number from ${min} to ${max}` : null;
}
function checkPositive(text, most) {
  const v = Number(text.trim());
  return text.trim() === '' || !isFinite(v) || v <= 0 || v > most ? `above 0, at most ${most}` : null;
}

const GAIN_FIELDS = { p: t => checkInteger(t, ...INT32), i: t => checkInteger(t, ...INT32), d: t => checkInteger(t, ...INT32),
    max_integral: t => checkInteger(t, ...INT32) };

const COMMAND_FIELDS = {
  step: { target: t => checkInteger(t, ...INT32) },
  move: { target: t => checkInteger(t, ...INT32), speed: t => checkPositive(t, 1e7), accel: t => checkPositive(t, 1e9) },
  jog: { distance: t => checkInteger(t, ...INT32) || (Number(t) === 0 ? 'a distance other than 0 counts' : null),
    speed: t => checkPositive(t, 1e7), accel: t => checkPositive(t, 1e9) },
  hold: {}, release: {},
  gains: GAIN_FIELDS,
  'save-gains': GAIN_FIELDS,
  'load-gains': {},
  tune: { max_pwm: t => checkInteger(t, 1, 255), max_travel: t => checkInteger(t, 1, 1000000),
    check_step: t => checkInteger(t, 1, 1000000) },
};

async function command(panel, axis, name, sign) {
  clearErrors(panel);
  say('');
  const body = { command: name, axis };
  let bad = false;
  for (const [field, test] of Object.entries(COMMAND_FIELDS[name])) {
    const text = panel.querySelector(`[data-f="${field}"]`).value;
    const message = test(text);
    if (message) { panel.querySelector(`[data-e="${field}"]`).textContent = message; bad = true; }
    body[field] = text.trim();
  }
  if (bad) return;
  if (name === 'jog' && sign < 0) body.distance = String(-Number(body.distance));
  if (name === 'step') {
    figures.stepPressed = performance.now();
    figures.stepTarget = Number(body.target);
    figures.stepAxis = axis;
    figures.stepPlotted = null;
    figures.latencyMs = null;
  }
  const answer = await post('/api/command', body);
  if (!answer.ok) {
    const err = answer.field && panel.querySelector(`[data-e="${answer.field}"]`);
    if (err) err.textContent = answer.error; else say(answer.error);
  } else if (name === 'load-gains') {
    showGains = axis; // the fields take the gains loaded
    refresh();
  }
}

async function arm() {
  const root = document.getElementById('trigger');
  clearErrors(root);
  const v = id => document.getElementById(id).value;
  const checks = { 't-level': isFinite(Number(v('t-level'))) && v('t-level').trim() !== '' ? null : 'a number',
    't-pre': checkInteger(v('t-pre'), 0, 1000000), 't-total': checkInteger(v('t-total'), 2, 1000000) };
  let bad = false;
  for (const [id, m] of Object.entries(checks)) if (m) { document.getElementById(id + '-err').textContent = m; bad = true; }
  if (bad) return;
  const answer = await post('/api/trigger', { kind: v('t-kind'), axis: Number(v('t-axis')), trace: v('t-trace'),
    level: v('t-level'), rising: v('t-rising') === '1', continuous: v('t-continuous') === '1', pre: v('t-pre'),
    total: v('t-total') });
  if (!answer.ok) {
    const err = answer.field && document.getElementById('t-' + answer.field + '-err');
    if (err) err.textContent = answer.error; else say(answer.error);
  }
}

// --- export ----------------------------------------------------------------------------
function download(name, href) {
  const a = document.createElement('a');
  a.href = href; a.download = name; document.body.appendChild(a); a.click(); a.remove();
}

function savePng() {
  const charts = window.mivoScope.charts, w = charts[0].ctx.canvas.width, h = charts[0].ctx.canvas.height;
  const canvas = document.createElement('canvas');
  canvas.width = w * 2; canvas.height = h * 2;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff'; ctx.fillRect(0, 0, canvas.width, canvas.height);
  charts.forEach((c, a) => ctx.drawImage(c.ctx.canvas, (a % 2) * w, Math.floor(a / 2) * h));
  download('mivo-scope.png', canvas.toDataURL('image/png'));
}

function saveSvg() {
  const W = 600, H = 220;
  let svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${W * 2}" height="${H * 2}">`;
  window.mivoScope.charts.forEach((c, a) => {
    const ox = (a % 2) * W, oy = Math.floor(a / 2) * H, d = c.data, t = d[0];
    svg += `<text x="${ox + 5}" y="${oy + 14}" font-size="12">axis ${a}</text>`;
    if (!t.length) return;
    const t0 = c.scales.x.min, t1 = c.scales.x.max;
    c.series.forEach((s, i) => {
      if (i === 0 || !s.show) return;
      const sc = c.scales[s.scale], pts = [];
      for (let k = 0; k < t.length; k++) {
        const y = d[i][k];
        if (y === null || y === undefined || t[k] < t0 || t[k] > t1) continue;
        pts.push(`${(ox + (t[k] - t0) / (t1 - t0) * W).toFixed(1)},${(oy + H - (y - sc.min) / (sc.max - sc.min || 1) * (H - 20)).toFixed(1)}`);
      }
      svg += `<polyline fill="none" stroke="${s.stroke()}" stroke-width="1" points="${pts.join(' ')}"/>`;
    });
  });
  svg += '</svg>';
  download('mivo-scope.svg', URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml' })));
}

// --- start -----------------------------------------------------------------------------
const panels = [];
function build() {
  const template = document.getElementById('axis-template');
  const main = document.getElementById('axes');
  for (let a = 0; a < AXES; a++) {
    const panel = template.content.firstElementChild.cloneNode(true);
    panel.dataset.axis = a;
    panel.querySelector('.n').textContent = a;
    main.appendChild(panel);
    panels.push(panel);
    panel.querySelectorAll('[data-c]').forEach(b => b.addEventListener('click', () => {
      const c = b.dataset.c;
      if (c === 'jog+' || c === 'jog-') command(panel, a, 'jog', c === 'jog-' ? -1 : 1);
      else command(panel, a, c, 1);
    }));
  }
  panels.forEach((p, a) => window.mivoScope.charts.push(makeChart(p.querySelector('.chart'), a)));
  document.getElementById('stop-all').addEventListener('click', async () => {
    const answer = await post('/api/command', { command: 'stop-all' });
    say(answer.ok ? 'all axes stopped' : answer.error);
  });
  document.getElementById('take').addEventListener('click', async () => {
    const answer = await post('/api/control', { take: true });
    if (answer.ok) { session = answer.session; connect(); say(''); } else say(answer.error);
    refresh();
  });
  document.getElementById('release').addEventListener('click', async () => {
    await post('/api/control', { take: false });
    session = ''; connect(); refresh();
  });
  document.getElementById('arm').addEventListener('click', arm);
  document.getElementById('disarm').addEventListener('click', () => post('/api/trigger', { kind: 'off' }));
  document.querySelectorAll('input[name=mode]').forEach(r => r.addEventListener('change', () => {
    mode = r.value; dirty = true; heldScales = mode === 'held';
    if (mode === 'live') window.mivoScope.charts.forEach(c => c.setScale('x', { min: null, max: null }));
  }));
  document.getElementById('window').addEventListener('change', () => { dirty = true; });
  document.getElementById('png').addEventListener('click', savePng);
  document.getElementById('svg').addEventListener('click', saveSvg);
  const csv = document.getElementById('csv'), csvAxis = document.getElementById('csv-axis');
  const setCsv = () => { csv.href = '/api/capture.csv' + query({ axis: csvAxis.value }); csv.download = `axis${csvAxis.value}.csv`; };
  csvAxis.addEventListener('change', setCsv);
  csv.addEventListener('click', setCsv);
  setCsv();
}

async function refresh() {
  const res = await fetch('/api/state' + query(), { headers: headers(false) });
  if (res.ok) showState(await res.json());
}

build();
refresh();
connect();
requestAnimationFrame(redraw);
