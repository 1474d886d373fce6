(function () {
  'use strict';
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  const doc = Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');

  // ---- Routes: one document for every route, rendered on load and on popstate without a reload ----

  const routes = [
    [/^\/$/, () => ['Garage', 'Your cars and their latest sessions.']],
    [/^\/sessions$/, () => ['Sessions', 'Every session you recorded, newest first.']],
    [/^\/tracks$/, () => ['Tracks', 'Tracks you have driven, with your best laps.']],
    [/^\/live\/wall$/, () => ['Pit wall', 'Live timing of the cars you follow.']],
    [/^\/live$/, () => ['Live', 'Streams from the cars on track now.']],
    [/^\/settings$/, () => ['Settings', 'Your account and this computer.']],
    [/^\/s\/([^/]+)$/, m => ['Session ' + decodeURIComponent(m[1]), 'Laps, sectors and videos of this session.']],
  ];

  // In test mode each render is reported, with an id that is new for every document load, so a test can
  // tell a route change from a reload; so is the end of the document's load.
  function report(o) {
    if (!window.__lwE2E) return;
    fetch('/__e2e/report', { method: 'POST', body: JSON.stringify(o), keepalive: true }).catch(() => {});
  }

  function render() {
    const path = location.pathname;
    let found = null;
    for (const [re, make] of routes) {
      const m = path.match(re);
      if (m) { found = make(m); break; }
    }
    if (!found) {
      // Not one of the application's routes: the server owns that address.
      location.reload();
      return;
    }
    const [title, text] = found;
    document.getElementById('title').textContent = title;
    document.getElementById('text').textContent = text;
    document.title = title + ' · Lapwarden';
    for (const a of document.querySelectorAll('nav a')) {
      a.classList.toggle('on', a.getAttribute('href') === path);
    }
    report({ page: 'app', kind: 'route', doc: doc, route: path, shim: !!window.__TAURI__ });
  }

  document.addEventListener('click', e => {
    const a = e.target.closest && e.target.closest('a[data-route]');
    if (!a) return;
    e.preventDefault();
    history.pushState({}, '', a.getAttribute('href'));
    render();
  });
  addEventListener('popstate', render);
  render();
  // Once the document has finished loading; a test waits for this before it moves the page around, and
  // the launch benchmark reads the wall-clock time of it.
  addEventListener('load', () => setTimeout(() => report({ page: 'app', kind: 'load', doc: doc, at: Date.now() }), 0));

  const tauri = window.__TAURI__;
  if (!tauri) {
    document.getElementById('outside').hidden = false;
    return;
  }
  document.getElementById('tools').hidden = false;

  // ---- Helpers ----

  const $ = id => document.getElementById(id);
  const invoke = (cmd, args) => tauri.core.invoke(cmd, args);
  const listen = (name, fn) => tauri.event.listen(name, e => fn(e.payload));

  // Every text from outside goes in as text, never as markup.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === 'class') node.className = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value === true ? '' : value);
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  function messageOf(error) {
    if (error && typeof error === 'object' && 'message' in error) return String(error.message);
    return String(error);
  }

  function showError(id, error) {
    const node = $(id);
    node.textContent = error ? messageOf(error) : '';
    node.hidden = !error;
    if (error) report({ page: 'app', kind: 'error', doc: doc, where: id, message: node.textContent });
  }

  // Decimal units, as people read disk and card sizes.
  function formatBytes(n) {
    if (typeof n !== 'number' || !isFinite(n)) return '–';
    const units = ['B', 'kB', 'MB', 'GB', 'TB'];
    let i = 0;
    let v = n;
    while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
    return (i === 0 ? String(v) : v.toFixed(1)) + ' ' + units[i];
  }

  function formatTime(seconds) {
    if (typeof seconds !== 'number') return '';
    return new Date(seconds * 1000).toLocaleString();
  }

  function randomId(prefix) {
    const b = new Uint8Array(6);
    crypto.getRandomValues(b);
    return prefix + '-' + Date.now().toString(36) + '-' + Array.from(b, x => x.toString(16).padStart(2, '0')).join('');
  }

  // The session a kept video belongs to: the open session page's id when it is a plain id, else today's.
  function sessionId() {
    const m = location.pathname.match(/^\/s\/([A-Za-z0-9-]{1,64})$/);
    if (m) return m[1];
    const d = new Date();
    return 's-' + d.getFullYear() + String(d.getMonth() + 1).padStart(2, '0') + String(d.getDate()).padStart(2, '0');
  }

  invoke('desktop_info').then(info => {
    const on = v => (v ? 'on' : 'off');
    $('desktop').textContent =
      'Lapwarden ' + info.version + ' on ' + info.device + ' · cards ' + on(info.watch) +
      ' · at login ' + on(info.autostart);
  }, () => {});

  // ---- Import: picked folders and found cards ----

  const keepBars = new Map();  // vid → {bar, note} of a copy in progress
  let infoQueue = Promise.resolve();

  function fieldList(logger) {
    const list = el('div', { class: 'fields' });
    for (const key of ['driver', 'vehicle', 'track', 'date', 'time']) {
      list.append(el('span', null, key), el('span', null, logger[key] === null || logger[key] === undefined ? '–' : logger[key]));
    }
    return list;
  }

  async function showInfo(file, cell, button) {
    if (button) button.disabled = true;
    cell.replaceChildren(el('span', { class: 'sub' }, 'Reading…'));
    try {
      const info = await invoke('file_info', { id: file.id });
      cell.replaceChildren(
        info.logger ? fieldList(info.logger) : el('div', { class: 'sub' }, 'No logger header'),
        el('div', { class: 'mono sub', title: 'SHA-256' }, 'SHA-256 ' + info.sha256));
      report({ page: 'app', kind: 'info', doc: doc, name: file.name, sha256: info.sha256, logger: info.logger, shown: cell.textContent });
    } catch (error) {
      cell.replaceChildren(el('span', { class: 'note bad' }, messageOf(error)));
      report({ page: 'app', kind: 'info', doc: doc, name: file.name, error: messageOf(error), shown: cell.textContent });
      if (button) button.disabled = false;
    }
  }

  async function keep(file, cell, button) {
    button.disabled = true;
    const vid = randomId('v');
    const bar = el('progress', { max: file.size || 1, value: 0 });
    const note = el('div', { class: 'note' }, 'Asking the service for an upload…');
    cell.replaceChildren(bar, note);
    keepBars.set(vid, { bar, note });
    try {
      const response = await fetch('/api/video-upload', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: file.name, size: file.size }),
      });
      if (!response.ok) throw new Error('The service did not start an upload (' + response.status + ').');
      const { token } = await response.json();
      note.textContent = 'Copying…';
      await invoke('keep_video', { id: file.id, vid: vid, sid: sessionId(), token: token });
      bar.value = bar.max;
      bar.classList.add('done');
      note.textContent = 'Kept';
      note.className = 'note good';
      report({ page: 'app', kind: 'keep', doc: doc, vid: vid, ok: true });
    } catch (error) {
      note.textContent = messageOf(error);
      note.className = 'note bad';
      bar.remove();
      report({ page: 'app', kind: 'keep', doc: doc, vid: vid, ok: false, error: messageOf(error) });
      button.disabled = false;
    } finally {
      keepBars.delete(vid);
    }
  }

  function fileRow(file) {
    const info = el('td');
    const actions = el('td', { class: 'actions' });
    const row = el('tr', null,
      el('td', null, file.name, el('div', { class: 'sub' }, file.folder)),
      el('td', null, el('span', { class: 'kind ' + file.kind }, file.kind)),
      el('td', null, formatBytes(file.size)),
      el('td', null, formatTime(file.mtime)),
      info, actions);
    if (file.kind === 'video') {
      const details = el('button', { onclick: () => showInfo(file, info, details) }, 'Details');
      const keepButton = el('button', { class: 'primary', onclick: () => keep(file, info, keepButton) }, 'Keep');
      actions.append(details, keepButton);
    } else {
      // One at a time: a card may hold hundreds of logger files.
      info.replaceChildren(el('span', { class: 'sub' }, 'Waiting…'));
      infoQueue = infoQueue.then(() => showInfo(file, info, null));
    }
    return row;
  }

  function addScan(scan, origin) {
    if (!scan) return;
    $('import-empty').hidden = true;
    const files = Array.isArray(scan.files) ? scan.files : [];
    const body = el('tbody');
    for (const file of files) body.append(fileRow(file));
    const box = el('div', { class: 'scan' },
      el('h3', null, scan.label || scan.root),
      el('p', { class: 'dim' }, origin + ' · ' + scan.root + ' · ' +
        (files.length === 1 ? '1 file' : files.length + ' files')),
      files.length
        ? el('table', { class: 'files' },
            el('thead', null, el('tr', null, el('th', null, 'File'), el('th', null, 'Kind'), el('th', null, 'Size'),
              el('th', null, 'Modified'), el('th', { class: 'wide' }, 'Header'), el('th'))),
            body)
        : el('p', { class: 'dim' }, 'No logger files or videos here.'));
    $('scans').prepend(box);
    report({ page: 'app', kind: 'scan', doc: doc, origin: origin, root: scan.root, files: files.map(f => f.name) });
  }

  let picking = false;
  async function pick() {
    if (picking) return;
    picking = true;
    $('pick').disabled = true;
    showError('import-error', null);
    try {
      const scan = await invoke('pick_and_scan');
      addScan(scan, 'Picked');
    } catch (error) {
      showError('import-error', error);
    } finally {
      picking = false;
      $('pick').disabled = false;
    }
  }

  $('pick').addEventListener('click', pick);
  listen('import-pick', pick);
  listen('drive-found', scan => addScan(scan, 'Found on a card'));
  listen('keep-progress', p => {
    const entry = p && keepBars.get(p.vid);
    if (!entry) return;
    entry.bar.max = p.size || 1;
    entry.bar.value = p.done;
    entry.note.textContent = 'Copying… ' + formatBytes(p.done) + ' of ' + formatBytes(p.size);
  });

  // ---- Kept videos and their uploads ----

  let snapshot = null;

  function statusLine(s) {
    const waiting = s.items.filter(i => i.done_at === null || i.done_at === undefined);
    let line = waiting.length
      ? 'Videos waiting to upload: ' + waiting.length + ' · ' +
        (waiting.reduce((t, i) => t + Math.max(0, i.size - i.sent), 0) / 1e9).toFixed(1) + ' GB'
      : 'No videos waiting to upload';
    if (s.status.note) line += ' — ' + s.status.note;
    if (typeof s.status.mbps === 'number') line += ' · ' + s.status.mbps.toFixed(1) + ' Mbit/s';
    return line;
  }

  function itemNote(item, s) {
    if (s.status.active === item.vid) {
      const speed = typeof s.status.mbps === 'number' ? ' · ' + s.status.mbps.toFixed(1) + ' Mbit/s' : '';
      return [(s.status.note || 'Uploading') + speed, ''];
    }
    if (item.done_at !== null && item.done_at !== undefined) return ['Uploaded ' + formatTime(item.done_at), 'good'];
    if (item.error) return [item.error, 'bad'];
    if (!item.here) return ['The file is missing', 'bad'];
    return ['Waiting', ''];
  }

  function keptRow(item, s) {
    const [text, tone] = itemNote(item, s);
    const done = item.done_at !== null && item.done_at !== undefined;
    const bar = el('progress', { max: item.size || 1, value: Math.min(item.sent, item.size || 1) });
    if (done) bar.classList.add('done');
    const playButton = el('button', { onclick: () => play(item), disabled: !item.here }, 'Play');
    const removeButton = el('button', {
      onclick: async () => {
        removeButton.disabled = true;
        showError('kept-error', null);
        try {
          await invoke('kept_remove', { vid: item.vid });
          renderKept(await invoke('kept_list'));
        } catch (error) {
          showError('kept-error', error);
          removeButton.disabled = false;
        }
      },
    }, 'Remove');
    return el('tr', { 'data-vid': item.vid },
      el('td', null, item.name, el('div', { class: 'sub' }, item.vid + ' · kept ' + formatTime(item.added))),
      el('td', null, item.sid),
      el('td', null, bar, el('div', { class: 'sub' }, formatBytes(item.sent) + ' of ' + formatBytes(item.size))),
      el('td', null, el('span', { class: 'note ' + tone }, text)),
      el('td', { class: 'actions' }, playButton, removeButton));
  }

  function renderKept(s) {
    if (!s || !Array.isArray(s.items)) return;
    snapshot = s;
    $('status-line').textContent = statusLine(s);
    $('pref-paused').checked = !!s.prefs.paused;
    $('pref-auto').checked = !!s.prefs.auto;
    if (document.activeElement !== $('pref-days')) $('pref-days').value = s.prefs.keep_days;
    $('kept-meta').textContent = 'Folder ' + s.folder + ' · ' +
      (typeof s.free === 'number' ? formatBytes(s.free) + ' free' : 'free space unknown') +
      (s.force ? ' · uploading now' : '');
    const body = $('kept').tBodies[0];
    body.replaceChildren(...s.items.map(item => keptRow(item, s)));
    $('kept').hidden = s.items.length === 0;
    $('kept-empty').hidden = s.items.length !== 0;
    report({ page: 'app', kind: 'kept', doc: doc, items: s.items.map(i => ({ vid: i.vid, sent: i.sent, size: i.size })), line: $('status-line').textContent });
  }

  async function command(cmd, args) {
    showError('kept-error', null);
    try {
      const reply = await invoke(cmd, args);
      if (reply && Array.isArray(reply.items)) renderKept(reply);
    } catch (error) {
      showError('kept-error', error);
    }
  }

  $('pref-paused').addEventListener('change', e => command('kept_prefs', { paused: e.target.checked }));
  $('pref-auto').addEventListener('change', e => command('kept_prefs', { auto: e.target.checked }));
  $('pref-days').addEventListener('change', e => {
    const days = Math.trunc(Number(e.target.value));
    if (Number.isFinite(days)) command('kept_prefs', { keepDays: days });
  });
  $('upload-now').addEventListener('click', () => command('kept_upload_now'));
  $('open-folder').addEventListener('click', () => command('kept_open_folder'));
  listen('kept-changed', renderKept);
  listen('open-uploads', () => {
    const section = $('uploads');
    section.scrollIntoView({ behavior: 'smooth', block: 'start' });
    section.classList.add('flash');
    setTimeout(() => section.classList.remove('flash'), 1200);
  });
  command('kept_list');

  // ---- Player ----

  // The media element is made on the first Play: creating one starts the web view's media engine, which
  // would otherwise hold up every load of this page.
  let video = null;
  function player() {
    if (video) return video;
    video = el('video', { controls: true, preload: 'metadata' });
    video.addEventListener('error', () => {
      const code = video.error ? video.error.code : 0;
      showError('player-error', 'The video cannot be played here (media error ' + code + ').');
    });
    $('screen').append(video);
    return video;
  }

  function play(item) {
    showError('player-error', null);
    if (typeof window.__LW_VIDEO_BASE !== 'string') {
      showError('player-error', 'This app cannot play kept videos.');
      return;
    }
    $('player').hidden = false;
    $('player-title').textContent = item.name;
    const v = player();
    v.src = window.__LW_VIDEO_BASE + item.vid;
    v.play().catch(() => {});
    $('player').scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }
  $('player-close').addEventListener('click', () => {
    if (video) {
      video.pause();
      video.removeAttribute('src');
      video.load();
    }
    $('player').hidden = true;
  });
})();
