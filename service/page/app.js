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
  // The report waits for one bridge round trip: the app hears that the load finished on the channel that
  // carries bridge messages, so after a reply the app too takes the page as loaded (a test's navigate
  // then moves the route in place instead of loading the page again).
  addEventListener('load', () => setTimeout(() => {
    const at = Date.now();
    const settled = window.__TAURI__ ? window.__TAURI__.core.invoke('desktop_info').catch(() => {}) : Promise.resolve();
    settled.then(() => report({ page: 'app', kind: 'load', doc: doc, at: at }));
  }, 0));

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

  // A date as one unbreakable piece of text.
  function timeEl(seconds) {
    return el('time', { class: 'nowrap', datetime: typeof seconds === 'number' ? new Date(seconds * 1000).toISOString() : null },
      formatTime(seconds));
  }

  // Break opportunities only after each "/", so a path wraps between folders, not inside a name.
  function pathEl(path) {
    const node = el('span', { class: 'path' });
    const parts = String(path).split('/');
    parts.forEach((part, i) => {
      node.append(part + (i < parts.length - 1 ? '/' : ''));
      if (i < parts.length - 1) node.append(el('wbr'));
    });
    return node;
  }

  // A digest wraps between groups of eight digits; copied, it is one piece.
  function digestEl(hex) {
    const node = el('span', { class: 'mono' });
    for (let i = 0; i < hex.length; i += 8) {
      if (i) node.append(el('wbr'));
      node.append(hex.slice(i, i + 8));
    }
    return node;
  }

  // Internal ids and digests, closed until asked for.
  function detailsEl(pairs) {
    const list = el('dl', { class: 'details-list' });
    for (const [label, value] of pairs) list.append(el('dt', null, label), el('dd', null, value));
    return el('details', { class: 'more' }, el('summary', null, 'Details'), list);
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

  // The header follows the switches, which the app's menus change too: asked again whenever the page
  // comes back to the front. Only the newest answer is shown.
  let desktopAsked = 0;
  function showDesktop() {
    const asked = ++desktopAsked;
    invoke('desktop_info').then(info => {
      if (asked !== desktopAsked) return;
      const on = v => (v ? 'on' : 'off');
      $('desktop').textContent =
        'Lapwarden ' + info.version + ' on ' + info.device + ' · cards ' + on(info.watch) +
        ' · at login ' + on(info.autostart);
      report({ page: 'app', kind: 'desktop', doc: doc, text: $('desktop').textContent });
    }, () => {});
  }
  showDesktop();
  addEventListener('focus', showDesktop);
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') showDesktop(); });

  // ---- Import: picked folders and found cards ----

  const keepBars = new Map();  // vid → {bar, note} of a copy in progress
  const keepingDigests = new Set();  // digests of the copies in progress, so two names of one video keep once
  const scanBoxes = new Map();  // scan root → its block, so a card picked again refreshes its block
  const videoRows = new Set();  // the scanned videos on show, to mark those already kept
  let infoQueue = Promise.resolve();
  let snapshot = null;

  function fieldList(logger) {
    const list = el('div', { class: 'fields' });
    for (const key of ['driver', 'vehicle', 'track', 'date', 'time']) {
      list.append(el('span', null, key), el('span', null, logger[key] === null || logger[key] === undefined ? '–' : logger[key]));
    }
    return list;
  }

  async function showInfo(file, cell, button, entry) {
    if (button) button.disabled = true;
    cell.replaceChildren(el('span', { class: 'sub' }, 'Reading…'));
    try {
      const info = await invoke('file_info', { id: file.id });
      if (entry) {
        entry.sha256 = info.sha256;
        showVideoRow(entry);
      }
      cell.replaceChildren(
        info.logger ? fieldList(info.logger) : el('div', { class: 'sub' }, 'No logger header'),
        detailsEl([['File id', String(file.id)], ['SHA-256', digestEl(info.sha256)]]));
      report({ page: 'app', kind: 'info', doc: doc, name: file.name, sha256: info.sha256, logger: info.logger, shown: cell.textContent });
    } catch (error) {
      cell.replaceChildren(el('span', { class: 'note bad' }, messageOf(error)));
      report({ page: 'app', kind: 'info', doc: doc, name: file.name, error: messageOf(error), shown: cell.textContent });
      if (button) button.disabled = false;
    }
  }

  // A video is known by its bytes where the page has their digest: file_info reads files up to this size.
  // A video the page keeps with a digest gets a vid made from it, so the kept list tells the digest of
  // each of them across reloads and restarts; other videos are matched by name and size.
  const kInfoLimit = 314572800;
  const kDigestVid = /^d-([0-9a-f]{62})$/;
  const vidOfDigest = sha256 => 'd-' + sha256.slice(0, 62);
  function itemDigest(item) {
    const m = kDigestVid.exec(item.vid);
    return m ? m[1] : null;
  }
  const sameDigest = (item, sha256) => itemDigest(item) === sha256.slice(0, 62);

  // The digest of a scanned video, read once; null when it cannot be read.
  function learnDigest(entry) {
    if (entry.sha256) return Promise.resolve(entry.sha256);
    if (entry.noDigest || entry.file.size > kInfoLimit) return Promise.resolve(null);
    if (!entry.digestAsked) {
      entry.digestAsked = invoke('file_info', { id: entry.file.id }).then(info => {
        entry.sha256 = info.sha256;
        return info.sha256;
      }, () => {
        entry.noDigest = true;
        return null;
      });
    }
    return entry.digestAsked;
  }

  // The kept item a scanned video already is: the one this row kept, else one with the same bytes, else
  // (where either digest is unknown) one of the same name and size.
  function keptItemOf(entry) {
    if (!snapshot) return null;
    const items = snapshot.items;
    const sha256 = entry.sha256;
    return (entry.vid && items.find(i => i.vid === entry.vid)) ||
      (sha256 && items.find(i => sameDigest(i, sha256))) ||
      items.find(i => (!sha256 || !itemDigest(i)) && i.name === entry.file.name && i.size === entry.file.size) ||
      null;
  }

  function showVideoRow(entry) {
    if (entry.keeping) return;
    // A kept video of the same size may be this one under another name: its digest tells.
    if (!entry.sha256 && !entry.digestAsked && snapshot &&
        snapshot.items.some(i => itemDigest(i) && i.size === entry.file.size))
      learnDigest(entry).then(() => showVideoRow(entry));
    const item = keptItemOf(entry);
    const kept = !!item;
    entry.keepButton.disabled = kept;
    entry.keepButton.textContent = kept ? 'Kept' : 'Keep';
    entry.keepButton.setAttribute('aria-label', (kept ? 'Kept ' : 'Keep ') + entry.file.name);
    entry.keepButton.title = kept ? 'Already kept; remove it below to keep it again' : '';
    entry.keepButton.classList.toggle('primary', !kept);
    // A row that says nothing yet says that the video is kept (a row that copied it says so already).
    if (kept && entry.info.childElementCount === 0)
      entry.info.append(el('span', { class: 'note good', 'data-kept-note': true }, 'Already kept'));
    else if (!kept) for (const note of entry.info.querySelectorAll('[data-kept-note]')) note.remove();
    if (entry.kept !== kept) {
      entry.kept = kept;
      report({ page: 'app', kind: 'file-state', doc: doc, name: entry.file.name, root: entry.root, kept: kept, vid: item ? item.vid : null });
    }
  }

  function showVideoRows() {
    for (const entry of videoRows) {
      if (!entry.row.isConnected) videoRows.delete(entry);
      else showVideoRow(entry);
    }
  }

  async function keep(entry) {
    const { file, info: cell, keepButton: button } = entry;
    entry.keeping = true;
    button.disabled = true;
    const bar = el('progress', { max: file.size || 1, value: 0 });
    const note = el('div', { class: 'note' }, 'Reading the file…');
    cell.replaceChildren(bar, note);
    const sha256 = await learnDigest(entry);
    // The same bytes kept before (or being kept) under any name are not kept again.
    const twin = sha256 && snapshot && snapshot.items.find(i => sameDigest(i, sha256));
    if (twin || (sha256 && keepingDigests.has(sha256))) {
      bar.remove();
      note.textContent = twin ? 'Already kept as ' + twin.name : 'Being kept already';
      note.className = 'note good';
      entry.keeping = false;
      showVideoRow(entry);
      report({ page: 'app', kind: 'already-kept', doc: doc, name: file.name, vid: twin ? twin.vid : vidOfDigest(sha256) });
      return;
    }
    const vid = sha256 ? vidOfDigest(sha256) : randomId('v');
    if (sha256) keepingDigests.add(sha256);
    note.textContent = 'Asking the service for an upload…';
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
      entry.vid = vid;
      bar.value = bar.max;
      bar.classList.add('done');
      note.textContent = 'Kept';
      note.className = 'note good';
      report({ page: 'app', kind: 'keep', doc: doc, name: file.name, vid: vid, ok: true });
    } catch (error) {
      note.textContent = messageOf(error);
      note.className = 'note bad';
      bar.remove();
      report({ page: 'app', kind: 'keep', doc: doc, name: file.name, vid: vid, ok: false, error: messageOf(error) });
    } finally {
      keepBars.delete(vid);
      if (sha256) keepingDigests.delete(sha256);
      entry.keeping = false;
      showVideoRow(entry);
    }
  }

  function fileRow(file, root) {
    const info = el('td');
    const actions = el('td', { class: 'actions' });
    const row = el('tr', null,
      el('td', null, file.name, el('div', { class: 'sub' }, pathEl(file.folder))),
      el('td', null, el('span', { class: 'kind ' + file.kind }, file.kind)),
      el('td', { class: 'nowrap' }, formatBytes(file.size)),
      el('td', null, timeEl(file.mtime)),
      info, actions);
    if (file.kind === 'video') {
      const entry = { file, root, row, info, keepButton: null, vid: null, keeping: false, kept: null,
                      sha256: null, digestAsked: null, noDigest: false };
      const read = el('button', { 'aria-label': 'Read ' + file.name, onclick: () => showInfo(file, info, read, entry) }, 'Read file');
      entry.keepButton = el('button', { class: 'primary', 'data-press': 'keep:' + file.name, 'aria-label': 'Keep ' + file.name,
                                        onclick: () => keep(entry) }, 'Keep');
      actions.append(read, entry.keepButton);
      videoRows.add(entry);
      showVideoRow(entry);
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
    for (const file of files) body.append(fileRow(file, scan.root));
    const title = scan.label || scan.root;
    const close = el('button', { 'data-press': 'close-scan:' + scan.root, 'aria-label': 'Close ' + title }, 'Close');
    const box = el('div', { class: 'scan' },
      el('div', { class: 'bar' }, el('h3', null, title), el('span', { class: 'grow' }), close),
      el('p', { class: 'dim' }, origin + ' · ', pathEl(scan.root), ' · ' +
        (files.length === 1 ? '1 file' : files.length + ' files')),
      files.length
        ? el('table', { class: 'files' },
            el('thead', null, el('tr', null, el('th', null, 'File'), el('th', null, 'Kind'), el('th', null, 'Size'),
              el('th', null, 'Modified'), el('th', { class: 'wide' }, 'Header'), el('th'))),
            body)
        : el('p', { class: 'dim' }, 'No logger files or videos here.'));
    // The same card or folder again: its block is brought up to date where it is.
    const earlier = scanBoxes.get(scan.root);
    const replaced = !!(earlier && earlier.isConnected);
    if (replaced) earlier.replaceWith(box);
    else $('scans').prepend(box);
    scanBoxes.set(scan.root, box);
    // Closed, the block goes; a copy it started goes on, and the kept list shows it.
    close.addEventListener('click', () => {
      box.remove();
      if (scanBoxes.get(scan.root) === box) scanBoxes.delete(scan.root);
      showVideoRows();
      $('import-empty').hidden = $('scans').children.length !== 0;
      report({ page: 'app', kind: 'scan-closed', doc: doc, root: scan.root, blocks: $('scans').children.length });
    });
    showVideoRows();
    if (replaced) {
      box.classList.add('flash');
      setTimeout(() => box.classList.remove('flash'), 1200);
    }
    report({ page: 'app', kind: 'scan', doc: doc, origin: origin, root: scan.root, files: files.map(f => f.name),
             replaced: replaced, blocks: $('scans').children.length });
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

  // Rows live across snapshots (one comes with every chunk), so an open "Details" or a question stays.
  const keptRows = new Map();  // row key → row parts
  let video = null;            // the player's media element, made on the first Play
  let playing = null;          // the vid on the player

  const isDone = item => item.done_at !== null && item.done_at !== undefined;
  const bytesLeft = items => items.reduce((t, i) => t + Math.max(0, i.size - i.sent), 0);

  // The time the bytes left take at the measured speed.
  function timeLeft(bytes, mbps) {
    if (!(typeof mbps === 'number' && mbps > 0) || !(bytes > 0)) return '';
    const minutes = Math.round(bytes * 8 / (mbps * 1e6) / 60);
    if (minutes < 1) return 'less than a minute left';
    if (minutes < 60) return 'about ' + minutes + ' min left';
    return 'about ' + Math.floor(minutes / 60) + ' h ' + (minutes % 60) + ' min left';
  }

  // The speed, unless the note says it already.
  function speedOf(s) {
    if (typeof s.status.mbps !== 'number' || (s.status.note || '').includes('Mbit/s')) return '';
    return ' · ' + s.status.mbps.toFixed(1) + ' Mbit/s';
  }

  // While paused the uploader's last note (a slow connection, a retry) no longer holds, nor its speed.
  function statusLine(s) {
    const waiting = s.items.filter(i => !isDone(i));
    let line = waiting.length
      ? 'Videos waiting to upload: ' + waiting.length + ' · ' + formatBytes(bytesLeft(waiting))
      : 'No videos waiting to upload';
    if (s.prefs.paused) return line + ' — Paused';
    if (s.status.note) line += ' — ' + s.status.note;
    line += speedOf(s);
    if (s.status.active) {
      const left = timeLeft(bytesLeft(waiting), s.status.mbps);
      if (left) line += ' · ' + left;
    }
    return line;
  }

  function itemNote(item, s) {
    if (isDone(item)) return ['Uploaded ' + formatTime(item.done_at), 'good'];
    if (!item.here) return ['The file is missing', 'bad'];
    if (s.prefs.paused) return ['Paused', ''];
    if (s.status.active === item.vid) {
      const left = timeLeft(Math.max(0, item.size - item.sent), s.status.mbps);
      return [(s.status.note || 'Uploading') + speedOf(s) + (left ? ' · ' + left : ''), ''];
    }
    if (item.error) return [item.error, 'bad'];
    return ['Waiting', ''];
  }

  // What Remove asks: a video not uploaded yet loses its upload too.
  function removeQuestion(item, s) {
    if (isDone(item)) return 'Remove this video and its copy here?';
    if (s && s.status.active === item.vid) return 'Remove this video and its copy here? Its upload stops.';
    return 'Remove this video and its copy here? It has not been uploaded, and will not be.';
  }

  function makeKeptRow(item) {
    const parts = { vid: item.vid, item };
    parts.name = el('span');
    parts.added = el('span', { class: 'sub' });
    parts.details = el('div');
    parts.bar = el('progress', { max: 1, value: 0 });
    parts.amount = el('div', { class: 'sub nowrap' });
    parts.note = el('span', { class: 'note' });
    parts.actions = el('td', { class: 'actions' });
    parts.row = el('tr', { 'data-vid': item.vid },
      el('td', null, parts.name, el('div', null, parts.added), parts.details),
      el('td', null, parts.bar, parts.amount),
      el('td', null, parts.note),
      parts.actions);
    showActions(parts, false);
    return parts;
  }

  // Play and Remove, or the question Remove asks first.
  function showActions(parts, asking) {
    parts.asking = asking;
    const vid = parts.vid;
    if (!asking) {
      parts.play = el('button', { 'data-press': 'play:' + vid, 'aria-label': 'Play ' + parts.item.name,
                                  onclick: () => play(parts.item) }, 'Play');
      parts.play.disabled = !parts.item.here;
      parts.actions.replaceChildren(parts.play,
        el('button', { 'data-press': 'remove:' + vid, 'aria-label': 'Remove ' + parts.item.name, onclick: () => {
          showActions(parts, true);
          report({ page: 'app', kind: 'remove-asked', doc: doc, vid: vid, question: parts.ask.textContent });
        } }, 'Remove'));
      return;
    }
    const yes = el('button', { class: 'danger', 'data-press': 'remove-yes:' + vid, onclick: async () => {
      yes.disabled = true;
      showError('kept-error', null);
      try {
        await invoke('kept_remove', { vid: vid });
        if (playing === vid) closePlayer();
        renderKept(await invoke('kept_list'));
        report({ page: 'app', kind: 'removed', doc: doc, vid: vid });
      } catch (error) {
        showError('kept-error', error);
        yes.disabled = false;
      }
    } }, 'Remove');
    parts.ask = el('span', { class: 'ask' }, removeQuestion(parts.item, snapshot));
    parts.actions.replaceChildren(parts.ask, yes,
      el('button', { 'data-press': 'remove-no:' + vid, onclick: () => showActions(parts, false) }, 'Cancel'));
  }

  function updateKeptRow(parts, item, s) {
    parts.item = item;
    const [text, tone] = itemNote(item, s);
    const done = isDone(item);
    parts.name.textContent = item.name;
    parts.added.replaceChildren('kept ', timeEl(item.added));
    const key = item.vid + '\n' + item.sid;
    if (parts.detailsKey !== key) {
      parts.detailsKey = key;
      parts.details.replaceChildren(detailsEl([['Video id', el('span', { class: 'id' }, item.vid)],
                                               ['Session id', el('span', { class: 'id' }, item.sid)]]));
    }
    parts.bar.max = item.size || 1;
    parts.bar.value = Math.min(item.sent, item.size || 1);
    parts.bar.classList.toggle('done', done);
    parts.amount.textContent = formatBytes(item.sent) + ' of ' + formatBytes(item.size);
    parts.note.textContent = text;
    parts.note.className = 'note ' + tone;
    if (!parts.asking && parts.play) parts.play.disabled = !item.here;
    if (parts.asking) parts.ask.textContent = removeQuestion(item, s);
  }

  function renderKept(s) {
    if (!s || !Array.isArray(s.items)) return;
    snapshot = s;
    $('status-line').textContent = statusLine(s);
    $('pref-paused').checked = !!s.prefs.paused;
    $('pref-auto').checked = !!s.prefs.auto;
    if (document.activeElement !== $('pref-days')) $('pref-days').value = s.prefs.keep_days;
    $('kept-meta').replaceChildren('Folder ', pathEl(s.folder), ' · ' +
      (typeof s.free === 'number' ? formatBytes(s.free) + ' free' : 'free space unknown') +
      (s.force ? ' · uploading now' : ''));
    // Two entries may share a vid (a hand-edited state file): each gets its own row.
    const seen = new Map();
    const rows = [];
    for (const item of s.items) {
      const n = (seen.get(item.vid) || 0) + 1;
      seen.set(item.vid, n);
      const key = item.vid + '#' + n;
      let parts = keptRows.get(key);
      if (!parts) {
        parts = makeKeptRow(item);
        keptRows.set(key, parts);
      }
      updateKeptRow(parts, item, s);
      rows.push(parts.row);
    }
    for (const [key, parts] of keptRows)
      if (!rows.includes(parts.row)) keptRows.delete(key);
    const body = $('kept').tBodies[0];
    rows.forEach((row, i) => {
      if (body.children[i] !== row) body.insertBefore(row, body.children[i] || null);
    });
    while (body.children.length > rows.length) body.lastElementChild.remove();
    $('kept').hidden = s.items.length === 0;
    $('kept-empty').hidden = s.items.length !== 0;
    // A video that left the list stops playing.
    if (playing && !s.items.some(i => i.vid === playing)) closePlayer();
    showVideoRows();
    report({ page: 'app', kind: 'kept', doc: doc, paused: !!s.prefs.paused, line: $('status-line').textContent,
             items: s.items.map(i => ({ vid: i.vid, name: i.name, sent: i.sent, size: i.size, note: itemNote(i, s)[0] })) });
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
  function player() {
    if (video) return video;
    video = el('video', { controls: true, preload: 'metadata' });
    video.addEventListener('error', () => {
      if (!playing) return;  // a player that was stopped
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
    playing = item.vid;
    v.src = window.__LW_VIDEO_BASE + item.vid;
    v.play().catch(() => {});
    $('player').scrollIntoView({ behavior: 'smooth', block: 'nearest' });
    report({ page: 'app', kind: 'player', doc: doc, state: 'playing', vid: item.vid });
  }

  function closePlayer() {
    const was = playing;
    playing = null;
    if (video) {
      video.pause();
      video.removeAttribute('src');
      video.load();
    }
    showError('player-error', null);
    $('player').hidden = true;
    report({ page: 'app', kind: 'player', doc: doc, state: 'stopped', vid: was });
  }
  $('player-close').addEventListener('click', closePlayer);

  // ---- Test mode: a test presses a control through the address ("/?press=NAME"), as a click would ----

  if (window.__lwE2E) {
    addEventListener('popstate', () => {
      const name = new URLSearchParams(location.search).get('press');
      if (name === null) return;
      history.replaceState({}, '', location.pathname);
      const target = Array.from(document.querySelectorAll('[data-press]')).find(node => node.dataset.press === name);
      const enabled = !!target && !target.disabled;
      if (enabled) target.click();
      report({ page: 'app', kind: 'pressed', doc: doc, name: name, found: !!target, enabled: enabled });
    });
  }
})();
