// Velmo control page: renders the host's "status", "settings" and "hostError" messages and
// sends its commands ("ready", "set|name|value", "reset", "panel|0|1", "virtualCamera").
(() => {
  'use strict';

  const bridge = window.chrome && window.chrome.webview;
  const $ = (id) => document.getElementById(id);

  function send(text) {
    if (bridge && typeof bridge.postMessage === 'function') bridge.postMessage(text);
  }

  // Host values are checked before use: a missing or wrongly typed field falls back.
  const asString = (v, fallback = '') => (typeof v === 'string' ? v : fallback);
  const asNumber = (v, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
  const asBool = (v) => v === true;
  const asCount = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);

  const SLIDERS = ['zoom', 'panX', 'panY', 'brightness', 'contrast', 'saturation', 'sharpness'];
  const ROTATIONS = ['auto', '0', '90', '180', '270'];
  const SPARKLINE_POINTS = 120; // one minute of status ticks
  const STAGES = [
    ['captureToSendMs', 'Phone', '#3fb8a9'],
    ['senderToReceiveMs', 'USB', '#5b7cf0'],
    ['receiveToDecoderMs', 'Queue', '#9b7ae0'],
    ['decoderMs', 'Decode', '#e9b949'],
    ['decodedToPresentMs', 'Present', '#e5845a'],
  ];

  const view = {
    settings: { zoom: 1, panelExpanded: true, flip: false, rotation: 'auto' },
    latency: [], // the last minute of figures, two a second
    dragging: null, // the slider the user is holding; host updates skip it
    pending: new Map(),
    flushScheduled: false,
    hostErrorDismissed: '',
    // The panel state asked for and not yet confirmed: a "settings" already in flight must not
    // flip the panel back meanwhile.
    requestedPanel: null,
  };

  // --- sending ------------------------------------------------------------------------------

  function formatValue(value) {
    return String(Math.round(Number(value) * 1000) / 1000);
  }

  // Slider moves are coalesced to one command per setting and frame.
  function queueSetting(name, value) {
    view.pending.set(name, value);
    if (view.flushScheduled) return;
    view.flushScheduled = true;
    requestAnimationFrame(() => {
      view.flushScheduled = false;
      for (const [n, v] of view.pending) send(`set|${n}|${formatValue(v)}`);
      view.pending.clear();
    });
  }

  function setPanel(expanded) {
    document.body.classList.toggle('panel-collapsed', !expanded);
    document.body.classList.toggle('panel-expanded', expanded);
    const toggle = $('panel-toggle');
    toggle.setAttribute('aria-expanded', String(expanded));
    toggle.title = expanded ? 'Collapse the panel' : 'Expand the panel';
    toggle.querySelector('.visually-hidden').textContent = expanded ? 'Collapse panel' : 'Expand panel';
  }

  function bindControls() {
    for (const name of SLIDERS) {
      const input = $(name);
      input.addEventListener('pointerdown', () => { view.dragging = name; });
      input.addEventListener('pointerup', () => { view.dragging = null; });
      input.addEventListener('blur', () => { if (view.dragging === name) view.dragging = null; });
      input.addEventListener('input', () => {
        showSliderValue(name, Number(input.value));
        queueSetting(name, input.value);
      });
    }
    $('flip').addEventListener('change', (e) => send(`set|flip|${e.target.checked ? 1 : 0}`));
    $('rotation').addEventListener('change', (e) => send(`set|rotation|${e.target.value}`));
    $('reset').addEventListener('click', () => send('reset'));
    $('virtual-camera').addEventListener('click', () => send('virtualCamera'));
    $('panel-toggle').addEventListener('click', () => {
      const expand = document.body.classList.contains('panel-collapsed');
      view.requestedPanel = expand;
      setPanel(expand);
      send(expand ? 'panel|1' : 'panel|0');
    });
    $('rail-flip').addEventListener('click', () => send(`set|flip|${view.settings.flip ? 0 : 1}`));
    $('rail-rotate').addEventListener('click', () => {
      const next = ROTATIONS[(ROTATIONS.indexOf(view.settings.rotation) + 1) % ROTATIONS.length];
      send(`set|rotation|${next}`);
    });
    const zoomBy = (step) => {
      const zoom = Math.min(4, Math.max(1, asNumber(view.settings.zoom, 1) + step));
      send(`set|zoom|${formatValue(zoom)}`);
    };
    $('rail-zoom-in').addEventListener('click', () => zoomBy(0.25));
    $('rail-zoom-out').addEventListener('click', () => zoomBy(-0.25));
    $('rail-reset').addEventListener('click', () => send('reset'));
    $('rail-camera').addEventListener('click', () => send('virtualCamera'));
    $('host-error-dismiss').addEventListener('click', () => {
      view.hostErrorDismissed = $('host-error-text').textContent;
      $('host-error').hidden = true;
    });
  }

  // --- status -------------------------------------------------------------------------------

  function badgeClass(state) {
    if (state === 'Streaming') return 'state-streaming';
    if (state === 'Error') return 'state-error';
    if (state === 'Stopped' || state === '') return 'state-idle';
    return 'state-busy';
  }

  function renderStatus(s) {
    const state = asString(s.connectionState, 'Unknown');
    const badge = $('state-badge');
    badge.textContent = state;
    badge.className = `badge ${badgeClass(state)}`;
    const detail = asString(s.connectionDetail);
    $('connection-detail').textContent = detail;
    $('connection-detail').title = detail;

    const configured = asBool(s.hasStreamConfig);
    $('fact-resolution').textContent = configured ? `${asCount(s.width)}×${asCount(s.height)}` : '—';
    $('fact-rotation').textContent = configured
      ? `${asCount(s.rotationDegrees)}°${asBool(s.sourceMirrored) ? ' · mirrored' : ''}` : '—';
    $('fact-fps').textContent = `${asNumber(s.fps).toFixed(1)} fps`;
    $('fact-bitrate').textContent = `${asNumber(s.bitrateMbps).toFixed(1)} Mbit/s`;

    const hasLatency = asBool(s.hasLatency);
    const endToEnd = asBool(s.latencyIsEndToEnd);
    const ms = asNumber(s.latencyMs);
    if (hasLatency) {
      $('latency-value').textContent = endToEnd
        ? `${ms.toFixed(0)} ms ± ${asNumber(s.latencyUncertaintyMs).toFixed(1)}` : `${ms.toFixed(0)} ms`;
      $('latency-kind').textContent = endToEnd ? 'camera to screen (clock synchronised)'
        : 'since receipt (phone clock not synchronised yet)';
      view.latency.push(ms);
    } else {
      $('latency-value').textContent = '—';
      $('latency-kind').textContent = 'no measurement yet';
    }
    while (view.latency.length > SPARKLINE_POINTS) view.latency.shift();
    drawSparkline();
    renderBreakdown(s);

    $('stat-drops').textContent = String(asCount(s.drops));
    $('stat-reconnects').textContent = String(asCount(s.reconnects));
    $('stat-pending').textContent = String(asCount(s.decoderPendingInputs));
  }

  function renderBreakdown(s) {
    const bar = $('breakdown-bar');
    const legend = $('breakdown-legend');
    bar.replaceChildren();
    legend.replaceChildren();
    if (!asBool(s.hasLatencyBreakdown)) {
      const item = document.createElement('li');
      item.textContent = 'Stage breakdown appears once pictures are shown.';
      legend.append(item);
      return;
    }
    const values = STAGES.map(([key]) => Math.max(0, asNumber(s[key])));
    const total = values.reduce((a, b) => a + b, 0) || 1;
    STAGES.forEach(([, label, colour], i) => {
      const segment = document.createElement('span');
      segment.style.width = `${(100 * values[i]) / total}%`;
      segment.style.background = colour;
      bar.append(segment);
      const item = document.createElement('li');
      const swatch = document.createElement('i');
      swatch.style.background = colour;
      item.append(swatch, `${label} ${values[i].toFixed(1)} ms`);
      legend.append(item);
    });
  }

  function drawSparkline() {
    const canvas = $('sparkline');
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const w = canvas.width;
    const h = canvas.height;
    ctx.clearRect(0, 0, w, h);
    ctx.strokeStyle = '#3a3d35';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(0, h - 0.5);
    ctx.lineTo(w, h - 0.5);
    ctx.stroke();
    const points = view.latency;
    if (points.length < 2) return;
    const top = Math.max(50, ...points) * 1.15;
    ctx.strokeStyle = '#3fb8a9';
    ctx.lineWidth = 1.6;
    ctx.beginPath();
    points.forEach((ms, i) => {
      const x = w - ((points.length - 1 - i) / (SPARKLINE_POINTS - 1)) * w;
      const y = h - 2 - (ms / top) * (h - 6);
      if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    });
    ctx.stroke();
  }

  // --- settings -----------------------------------------------------------------------------

  function showSliderValue(name, value) {
    $(`${name}-value`).textContent = name === 'zoom' ? `${value.toFixed(2)}×` : value.toFixed(2);
  }

  function setSliderEnabled(name, enabled, reason) {
    const input = $(name);
    input.disabled = !enabled;
    input.closest('.slider').classList.toggle('disabled', !enabled);
    $(`${name}-reason`).textContent = reason;
  }

  function renderSettings(s) {
    const settings = {
      flip: asBool(s.flip),
      rotation: ROTATIONS.includes(s.rotation) ? s.rotation : 'auto',
      zoom: asNumber(s.zoom, 1),
      panX: asNumber(s.panX),
      panY: asNumber(s.panY),
      brightness: asNumber(s.brightness),
      contrast: asNumber(s.contrast),
      saturation: asNumber(s.saturation),
      sharpness: asNumber(s.sharpness),
      panelExpanded: s.panelExpanded !== false,
    };
    view.settings = settings;
    $('flip').checked = settings.flip;
    $('rail-flip').setAttribute('aria-pressed', String(settings.flip));
    $('rotation').value = settings.rotation;
    for (const name of SLIDERS) {
      if (view.dragging === name) continue;
      $(name).value = String(settings[name]);
      showSliderValue(name, settings[name]);
    }
    if (view.requestedPanel === settings.panelExpanded) view.requestedPanel = null;
    setPanel(view.requestedPanel ?? settings.panelExpanded);

    const zoomed = settings.zoom > 1.001;
    setSliderEnabled('panX', zoomed, zoomed ? '' : 'Zoom in to pan.');
    setSliderEnabled('panY', zoomed, zoomed ? '' : 'Zoom in to pan.');
    const known = asBool(s.capabilitiesKnown);
    for (const [name, key] of [['brightness', 'brightnessSupported'], ['contrast', 'contrastSupported'],
      ['saturation', 'saturationSupported']]) {
      const supported = !known || asBool(s[key]);
      setSliderEnabled(name, supported, supported ? '' : "Not supported by this GPU's video processor.");
    }
    const sharpness = !known || asBool(s.sharpnessSupported);
    setSliderEnabled('sharpness', sharpness, sharpness ? '' : 'Not available on this GPU.');
    $('sharpness-value').title = known && sharpness ? `Sharpened by ${asString(s.sharpnessPath, 'GPU shader')}` : '';

    renderCamera(asString(s.virtualCameraState, 'unknown'), asString(s.virtualCameraDetail));
  }

  function renderCamera(state, detail) {
    const looks = {
      active: ['Stop virtual camera', 'camera-active', false],
      starting: ['Starting virtual camera…', 'camera-busy', true],
      stopping: ['Stopping virtual camera…', 'camera-busy', true],
      error: ['Start virtual camera', 'camera-error', false],
    };
    const [label, cls, busy] = looks[state] || ['Start virtual camera', 'camera-not-active', false];
    const button = $('virtual-camera');
    button.className = `camera-button ${cls}`;
    button.disabled = busy;
    $('camera-label').textContent = label;
    $('camera-detail').textContent = detail;
    const rail = $('rail-camera');
    rail.className = `rail-button ${cls}`;
    rail.disabled = busy;
    rail.title = detail ? `${label} — ${detail}` : label;
  }

  // --- host errors --------------------------------------------------------------------------

  function renderHostError(m) {
    const text = asString(m.detail, 'The receiver reported an error.');
    $('host-error-text').textContent = text;
    $('host-error-text').title = text;
    $('host-error').hidden = false;
    $('host-error-dismiss').focus({ preventScroll: true });
  }

  // --- bridge -------------------------------------------------------------------------------

  const handlers = { status: renderStatus, settings: renderSettings, hostError: renderHostError };

  function onMessage(event) {
    let data = event && event.data;
    if (typeof data === 'string') {
      try { data = JSON.parse(data); } catch { return; }
    }
    if (!data || typeof data !== 'object' || Array.isArray(data)) return;
    const handler = handlers[data.type];
    if (!handler) return;
    try {
      handler(data);
    } catch (error) {
      console.warn('velmo: could not show a host message', error);
    }
  }

  bindControls();
  renderBreakdown({});
  drawSparkline();
  renderSettings({ panelExpanded: true, virtualCameraState: 'not active' });
  if (bridge && typeof bridge.addEventListener === 'function') {
    bridge.addEventListener('message', onMessage);
    send('ready');
  } else {
    $('connection-detail').textContent = 'Open this page from the Velmo receiver.';
  }
})();
