'use strict';
// Records a Chromium performance trace through the DevTools protocol around one action and
// splits the page's time between two user-timing marks: the network of the requests named,
// the main thread's top-level tasks by kind, and the JavaScript functions that took the most
// time by the sampling profiler (self time).
const fs = require('node:fs');

const CATEGORIES = [
  'devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing', 'v8.execute', 'loading',
  'disabled-by-default-v8.cpu_profiler', 'toplevel',
].join(',');

async function traced(cdp, action, file) {
  const events = [];
  const onData = (m) => { for (const e of m.value) events.push(e); };
  cdp.on('Tracing.dataCollected', onData);
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: CATEGORIES, transferMode: 'ReportEvents' });
  try {
    await action();
  } finally {
    await cdp.send('Tracing.end');
    await complete;
    cdp.off('Tracing.dataCollected', onData);
  }
  if (file) fs.writeFileSync(file, JSON.stringify({ traceEvents: events }));
  return events;
}

const ms = (us) => (us / 1000).toFixed(1);

// Prints the split of the time between the marks `from` and `to`; `urlPart` picks the requests.
function split(events, from, to, urlPart) {
  const mark = (name) => events.find((e) => e.name === name && e.cat.includes('blink.user_timing'));
  const a = mark(from), b = mark(to);
  if (!a || !b) return console.log(`trace: marks ${from}/${to} not found`);
  const t0 = a.ts, t1 = b.ts, out = [];
  out.push(`trace: ${from} to ${to} ${ms(t1 - t0)} ms`);
  const main = events.find((e) => e.name === 'thread_name' && e.args.name === 'CrRendererMain' && e.pid === a.pid);
  const onMain = (e) => main && e.pid === main.pid && e.tid === main.tid;

  // Network: request sent, response head, last byte, relative to the first mark.
  const sent = events.filter((e) => e.name === 'ResourceSendRequest' && String(e.args.data.url).includes(urlPart) && e.ts >= t0 && e.ts <= t1);
  for (const s of sent) {
    const id = s.args.data.requestId;
    const head = events.find((e) => e.name === 'ResourceReceiveResponse' && e.args.data.requestId === id);
    const fin = events.find((e) => e.name === 'ResourceFinish' && e.args.data.requestId === id);
    const bytes = fin ? fin.args.data.encodedDataLength : 0;
    out.push(`  request ${String(s.args.data.url).replace(/\?.*/, '')}: sent +${ms(s.ts - t0)}, head +${head ? ms(head.ts - t0) : '?'}, ` +
      `last byte +${fin ? ms(fin.ts - t0) : '?'} ms (${bytes} bytes on the wire)`);
  }

  // Main thread: the top-level tasks' time inside the window by the kind of their first child.
  const tasks = events.filter((e) => onMain(e) && e.ph === 'X' && e.name === 'RunTask' && e.ts + e.dur > t0 && e.ts < t1);
  const kinds = new Map();
  let busy = 0;
  for (const task of tasks) {
    const s = Math.max(task.ts, t0), f = Math.min(task.ts + task.dur, t1);
    busy += f - s;
  }
  const inner = events.filter((e) => onMain(e) && e.ph === 'X' && e.name !== 'RunTask' && e.ts >= t0 && e.ts < t1 &&
    ['FunctionCall', 'EvaluateScript', 'RunMicrotasks', 'ParseHTML', 'UpdateLayoutTree', 'Layout', 'Paint', 'PrePaint',
      'Layerize', 'UpdateLayer', 'CompositeLayers', 'Commit', 'HitTest', 'TimerFire', 'FireAnimationFrame', 'MajorGC', 'MinorGC',
      'V8.GC_MC_BACKGROUND_MARKING', 'BlinkGC.AtomicPhase', 'ScheduleStyleRecalculation', 'Decode Image', 'ResourceReceivedData',
      'EventDispatch', 'XHRReadyStateChange', 'v8.callFunction', 'ParseAuthorStyleSheet'].includes(e.name));
  for (const e of inner) {
    // Nested events of the same kind are counted once.
    const parent = inner.find((p) => p !== e && p.name === e.name && p.ts <= e.ts && p.ts + p.dur >= e.ts + e.dur);
    if (parent) continue;
    kinds.set(e.name, (kinds.get(e.name) || 0) + e.dur);
  }
  out.push(`  main thread busy ${ms(busy)} ms of ${ms(t1 - t0)}; by event (nested kinds overlap): ` +
    [...kinds].sort((x, y) => y[1] - x[1]).slice(0, 12).map(([k, v]) => `${k} ${ms(v)}`).join(', '));

  // The sampling profiler: self time per function inside the window.
  const nodes = new Map(), self = new Map();
  let clock = null;
  for (const e of events.filter((x) => x.name === 'Profile' || x.name === 'ProfileChunk')) {
    if (e.name === 'Profile') { clock = e.args.data.startTime; continue; }
    const d = e.args.data.cpuProfile || {};
    for (const n of d.nodes || []) nodes.set(n.id, n.callFrame);
    const deltas = e.args.data.timeDeltas || [];
    (d.samples || []).forEach((id, i) => {
      clock += deltas[i] || 0;
      if (clock < t0 || clock > t1) return;
      const cf = nodes.get(id) || {};
      const key = (cf.functionName || '(anonymous)') + (cf.url ? '' : '');
      self.set(key, (self.get(key) || 0) + (deltas[i + 1] || deltas[i] || 0));
    });
  }
  if (self.size)
    out.push('  JS self time: ' + [...self].sort((x, y) => y[1] - x[1]).slice(0, 14).map(([k, v]) => `${k} ${ms(v)}`).join(', '));
  console.log(out.join('\n'));
}

module.exports = { traced, split };
