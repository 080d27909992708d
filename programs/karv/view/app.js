// karv view's page: the listing, the directory tree, the treemap and the
// preview, over the server's /api/entries, /api/diff and /files/. Every
// name goes into the page as text (textContent), never as markup.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const ROW = 22; // the height of a row of the list, in pixels
  const TEXT_PREVIEW = 1 << 20; // the first MiB of a text
  const HEX_PREVIEW = 16 << 10;

  const token = new URLSearchParams(location.search).get("token");
  const withToken = (url) =>
    token ? url + (url.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token) : url;
  const fileUrl = (name, old) => withToken((old ? "/old/" : "/files/") + encodeURIComponent(name));
  // Names as the archive finds them: ASCII capitals folded, either separator.
  const fold = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase()).replace(/\//g, "\\");

  const KINDS = {
    image: ["png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "svg"],
    audio: ["wav", "ogg", "mp3", "flac"],
    text: ["txt", "md", "ini", "cfg", "log", "csv", "lua", "js", "css", "glsl", "hlsl", "shader",
      "yaml", "yml", "toml", "json", "xml", "html", "htm"],
  };
  const kindOf = (name) => {
    const last = name.slice(name.lastIndexOf("\\") + 1);
    const dot = last.lastIndexOf(".");
    if (dot <= 0) return "other";
    const ext = last.slice(dot + 1).toLowerCase();
    for (const k in KINDS) if (KINDS[k].includes(ext)) return k;
    return "other";
  };
  const KIND_COLOURS = { image: "#8fb8e8", audio: "#9fd39b", text: "#f2c88a", other: "#c3c8d2" };
  const CHANGE_COLOURS = { added: "#7cc98a", modified: "#f0b95a", deleted: "#e98484", same: "#d3d7de" };

  let entries = [];
  const byFold = new Map();
  let diff = null; // { added, modified, deleted } when comparing
  const changeOf = new Map(); // folded name -> "added" | "modified" | "deleted"
  let shown = []; // indexes of the entries listed, in order
  let sortKey = "name";
  let sortDown = false;
  let filter = "";
  let root = null;
  let currentDir = null; // the directory the list and the treemap show
  let selected = -1;
  let previewTurn = 0;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function human(n) {
    const units = ["B", "KiB", "MiB", "GiB"];
    let u = 0;
    while (n >= 1024 && u < units.length - 1) {
      n /= 1024;
      u++;
    }
    return (u === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0)) + " " + units[u];
  }
  const hex8 = (n) => n.toString(16).padStart(8, "0");

  // The directories, made of the names' components.
  function buildTree() {
    root = { name: "", path: "", folded: "", size: 0, count: 0, dirs: new Map(), files: [], parent: null, open: true };
    for (let i = 0; i < entries.length; i++) {
      const e = entries[i];
      const parts = e.name.split("\\");
      let node = root;
      node.size += e.size;
      node.count++;
      for (let k = 0; k < parts.length - 1; k++) {
        const key = fold(parts[k]);
        let next = node.dirs.get(key);
        if (!next) {
          const path = node.path ? node.path + "\\" + parts[k] : parts[k];
          next = { name: parts[k], path, folded: fold(path), size: 0, count: 0, dirs: new Map(), files: [], parent: node, open: false };
          node.dirs.set(key, next);
        }
        node = next;
        node.size += e.size;
        node.count++;
      }
      node.files.push(i);
      e.dir = node;
      if (changeOf.has(e.folded)) for (let d = node; d && !d.changed; d = d.parent) d.changed = true;
    }
    currentDir = root;
  }

  function inDir(e, dir) {
    for (let d = e.dir; d; d = d.parent) if (d === dir) return true;
    return false;
  }

  // The list: the entries that the filter keeps, below the current
  // directory, sorted; only the rows on screen are in the page.
  function applyView() {
    const f = fold(filter);
    shown = [];
    for (let i = 0; i < entries.length; i++) {
      const e = entries[i];
      if (f && !e.folded.includes(f)) continue;
      if (currentDir !== root && !inDir(e, currentDir)) continue;
      shown.push(i);
    }
    const key = sortKey;
    const cmp = key === "name" ? (a, b) => (entries[a].folded < entries[b].folded ? -1 : entries[a].folded > entries[b].folded ? 1 : 0)
      : key === "mount" ? (a, b) => (entries[a].mount < entries[b].mount ? -1 : entries[a].mount > entries[b].mount ? 1 : a - b)
        : (a, b) => entries[a][key] - entries[b][key] || a - b;
    shown.sort(cmp);
    if (sortDown) shown.reverse();
    for (const b of document.querySelectorAll("#list-head button")) {
      b.classList.toggle("sorted", b.dataset.key === sortKey);
      b.classList.toggle("down", b.dataset.key === sortKey && sortDown);
    }
    $("list-space").style.height = shown.length * ROW + "px";
    document.body.dataset.matches = String(shown.length);
    $("counts").textContent = shown.length === entries.length
      ? entries.length + " files, " + human(root.size)
      : shown.length + " of " + entries.length + " files";
    renderRows(true);
  }

  let rendered = "";
  function renderRows(force) {
    const list = $("list");
    const first = Math.max(0, Math.floor(list.scrollTop / ROW) - 5);
    const last = Math.min(shown.length, Math.ceil((list.scrollTop + list.clientHeight) / ROW) + 5);
    const key = first + ":" + last;
    if (!force && key === rendered) return;
    rendered = key;
    const space = $("list-space");
    const rows = document.createDocumentFragment();
    for (let k = first; k < last; k++) {
      const i = shown[k];
      const e = entries[i];
      const row = el("div", "row");
      row.style.top = k * ROW + "px";
      row.dataset.index = String(i);
      if (i === selected) row.classList.add("selected");
      const change = changeOf.get(e.folded);
      if (change) row.classList.add(change);
      const name = el("span", "name", e.name);
      name.title = e.name;
      row.append(name, el("span", "size", human(e.size)), el("span", "hash", hex8(e.hash)),
        el("span", "mount", e.mount));
      rows.append(row);
    }
    space.replaceChildren(rows);
  }

  // The tree of directories: the open ones and their children.
  function renderTree() {
    const out = document.createDocumentFragment();
    const walk = (node, depth) => {
      const line = el("div", "dir");
      if (node === currentDir) line.classList.add("current");
      line.style.paddingLeft = 6 + depth * 12 + "px";
      const twist = el("span", "twist", node.dirs.size ? (node.open ? "\u25BE" : "\u25B8") : "");
      const label = el("span", "label", node === root ? "(all)" : node.name);
      label.title = node.path;
      line.append(twist, label, el("span", "size", human(node.size)));
      line.addEventListener("click", () => {
        if (currentDir === node && node !== root) node.open = !node.open;
        else node.open = true;
        showDir(node);
      });
      if (node.changed) line.classList.add("changed");
      out.append(line);
      if (node.open) {
        const dirs = [...node.dirs.values()].sort((a, b) => b.size - a.size);
        for (const d of dirs) walk(d, depth + 1);
      }
    };
    walk(root, 0);
    $("tree").replaceChildren(out);
  }

  function showDir(node) {
    currentDir = node;
    for (let d = node.parent; d; d = d.parent) d.open = true;
    renderTree();
    applyView();
    drawTreemap();
  }

  // The treemap of sizes below the current directory, coloured by kind of
  // file, or by change when comparing. The largest cells are drawn.
  function drawTreemap() {
    const box = $("treemap");
    const w = box.clientWidth;
    const h = box.clientHeight;
    $("treemap-up").disabled = currentDir === root;
    $("treemap-path").textContent = currentDir === root ? "(all)" : currentDir.path;
    if (!window.d3 || w === 0 || h === 0) return;
    const children = (n) => (n.files ? [...n.dirs.values(), ...n.files.map((i) => ({ leaf: i }))] : null);
    const tree = d3.hierarchy(currentDir, children)
      .sum((n) => (n.leaf !== undefined ? Math.max(entries[n.leaf].size, 1) : 0))
      .sort((a, b) => b.value - a.value);
    d3.treemap().tile(d3.treemapSquarify).size([w, h]).paddingInner(1)
      .paddingTop((d) => (d.depth > 0 && d.y1 - d.y0 > 30 && d.x1 - d.x0 > 40 ? 13 : 1))(tree);
    const cells = [];
    tree.each((d) => {
      if (d.depth === 0) return;
      if (d.x1 - d.x0 >= 3 && d.y1 - d.y0 >= 3) cells.push(d);
    });
    cells.sort((a, b) => a.depth - b.depth || b.value - a.value);
    const out = document.createDocumentFragment();
    for (const d of cells.slice(0, 3000)) {
      const leaf = d.data.leaf !== undefined;
      const cell = el("div", leaf ? "cell" : "cell group");
      cell.style.left = d.x0 + "px";
      cell.style.top = d.y0 + "px";
      cell.style.width = d.x1 - d.x0 + "px";
      cell.style.height = d.y1 - d.y0 + "px";
      if (leaf) {
        const e = entries[d.data.leaf];
        const change = changeOf.get(e.folded);
        cell.style.background = diff ? CHANGE_COLOURS[change || "same"] : KIND_COLOURS[kindOf(e.name)];
        cell.title = e.name + " (" + human(e.size) + ")";
        if (d.x1 - d.x0 > 40 && d.y1 - d.y0 > 12) cell.textContent = e.name.slice(e.name.lastIndexOf("\\") + 1);
        cell.addEventListener("click", () => select(d.data.leaf));
        out.append(cell);
      } else {
        out.append(cell);
        if (d.y1 - d.y0 > 30 && d.x1 - d.x0 > 40) {
          const label = el("div", "cell", d.data.name + " " + human(d.data.size));
          label.style.left = d.x0 + "px";
          label.style.top = d.y0 + "px";
          label.style.width = d.x1 - d.x0 + "px";
          label.style.height = "13px";
          label.style.background = "#e9ecf1";
          label.title = d.data.path;
          label.addEventListener("click", () => showDir(d.data));
          out.append(label);
        }
      }
    }
    box.replaceChildren(out);
  }

  // The preview of the selected file.
  function select(i, fromHash) {
    selected = i;
    const e = entries[i];
    if (!fromHash) {
      const want = "#file=" + encodeURIComponent(e.name);
      if (location.hash !== want) history.replaceState(null, "", want);
    }
    renderRows(true);
    preview(e);
  }

  async function bytesOf(url, count) {
    const r = await fetch(url, { headers: count ? { Range: "bytes=0-" + (count - 1) } : {} });
    if (!r.ok) throw new Error(r.status + " " + (await r.text()).trim());
    return new Uint8Array(await r.arrayBuffer());
  }

  function hexDump(bytes) {
    const lines = [];
    for (let at = 0; at < bytes.length; at += 16) {
      const row = bytes.subarray(at, at + 16);
      let hex = "";
      let text = "";
      for (let k = 0; k < 16; k++) {
        hex += k < row.length ? row[k].toString(16).padStart(2, "0") + " " : "   ";
        if (k === 7) hex += " ";
        if (k < row.length) text += row[k] >= 0x20 && row[k] < 0x7f ? String.fromCharCode(row[k]) : ".";
      }
      lines.push(at.toString(16).padStart(8, "0") + "  " + hex + " " + text);
    }
    return lines.join("\n");
  }

  async function oneSide(e, old, turn) {
    const box = el("div");
    const url = fileUrl(e.name, old);
    const kind = kindOf(e.name);
    try {
      if (kind === "image") {
        const img = el("img");
        img.alt = e.name;
        img.src = url;
        box.append(img);
      } else if (kind === "audio") {
        const audio = el("audio");
        audio.controls = true;
        audio.src = url;
        box.append(audio);
      } else if (kind === "text") {
        const bytes = await bytesOf(url, TEXT_PREVIEW);
        if (turn !== previewTurn) return box;
        const pre = el("pre", "text", new TextDecoder("utf-8").decode(bytes));
        box.append(pre);
        if (e.size > TEXT_PREVIEW) box.append(el("p", "hint", "The first 1 MiB of " + human(e.size) + "."));
      } else {
        const bytes = await bytesOf(url, Math.min(HEX_PREVIEW, Math.max(e.size, 1)));
        if (turn !== previewTurn) return box;
        box.append(el("pre", "hex", e.size ? hexDump(bytes) : ""));
        if (e.size > HEX_PREVIEW) box.append(el("p", "hint", "The first " + human(HEX_PREVIEW) + " of " + human(e.size) + "."));
      }
    } catch (err) {
      box.append(el("p", "hint", "Cannot read it: " + err.message));
    }
    return box;
  }

  async function preview(e) {
    const turn = ++previewTurn;
    const pane = $("preview");
    const head = el("h2", "", e.name);
    const meta = el("div", "meta", human(e.size) + " \u00B7 hash " + hex8(e.hash) + " \u00B7 " + e.mount + " ");
    const change = changeOf.get(e.folded);
    if (change) meta.append(el("span", change, change));
    const link = el("a", "", "Download");
    link.href = fileUrl(e.name, change === "deleted");
    link.download = e.name.slice(e.name.lastIndexOf("\\") + 1);
    meta.append(" \u00B7 ", link);
    pane.replaceChildren(head, meta);
    const comparable = change === "modified" && kindOf(e.name) !== "other" && kindOf(e.name) !== "audio";
    if (comparable) {
      const [older, newer] = await Promise.all([oneSide(e, true, turn), oneSide(e, false, turn)]);
      if (turn !== previewTurn) return;
      older.prepend(el("p", "meta", "Old"));
      newer.prepend(el("p", "meta", "New"));
      const sides = el("div", "sides");
      sides.append(older, newer);
      pane.append(sides);
    } else {
      const box = await oneSide(e, change === "deleted", turn);
      if (turn !== previewTurn) return;
      pane.append(box);
    }
    pane.dataset.name = e.name;
  }

  // #file=NAME: the file named, looked up as the archive finds names.
  function selectFromHash() {
    const m = /^#file=(.*)$/.exec(location.hash);
    if (!m) return;
    let name = m[1];
    try {
      name = decodeURIComponent(name);
    } catch (err) {
      /* a fragment that is not percent-encoded: taken as it is */
    }
    const i = byFold.get(fold(name));
    if (i === undefined) {
      $("preview").replaceChildren(el("p", "hint", "No file is named " + name + "."));
      return;
    }
    if (i !== selected) select(i, true);
    const at = shown.indexOf(i);
    if (at >= 0) {
      const list = $("list");
      if (at * ROW < list.scrollTop || at * ROW > list.scrollTop + list.clientHeight - ROW) list.scrollTop = at * ROW - 2 * ROW;
    }
  }

  async function start() {
    const [r, d] = await Promise.all([fetch(withToken("/api/entries")), fetch(withToken("/api/diff"))]);
    if (!r.ok) throw new Error("the listing: " + r.status);
    const data = await r.json();
    entries = data.entries;
    for (let i = 0; i < entries.length; i++) {
      const e = entries[i];
      e.folded = fold(e.name);
      if (!byFold.has(e.folded)) byFold.set(e.folded, i);
    }
    $("mounts").textContent = data.mounts.join(" \u2192 ");
    $("mounts").title = data.mounts.join("\n");
    if (data.problems.length) {
      $("problems").hidden = false;
      $("problems").textContent = data.problems.join("\n");
    }
    if (d.ok) {
      diff = await d.json();
      const summary = $("diff-summary");
      for (const k of ["added", "modified", "deleted"]) {
        for (const n of diff[k]) changeOf.set(fold(n), k);
        summary.dataset[k] = String(diff[k].length);
        summary.append(el("span", k, diff[k].length + " " + k));
      }
      summary.hidden = false;
    }
    buildTree();
    renderTree();
    applyView();
    document.body.dataset.entries = String(entries.length);
    document.body.dataset.state = "ready";
    selectFromHash();
    // The treemap once the listing is on screen.
    setTimeout(drawTreemap, 0);
  }

  $("filter").addEventListener("input", (ev) => {
    filter = ev.target.value;
    $("list").scrollTop = 0;
    applyView();
  });
  $("list").addEventListener("scroll", () => renderRows(false));
  $("list").addEventListener("click", (ev) => {
    const row = ev.target.closest(".row");
    if (row) select(Number(row.dataset.index));
  });
  $("list").addEventListener("keydown", (ev) => {
    if (ev.key !== "ArrowDown" && ev.key !== "ArrowUp") return;
    const at = shown.indexOf(selected) + (ev.key === "ArrowDown" ? 1 : -1);
    if (at >= 0 && at < shown.length) select(shown[at]);
    ev.preventDefault();
  });
  $("list-head").addEventListener("click", (ev) => {
    const key = ev.target.dataset && ev.target.dataset.key;
    if (!key) return;
    sortDown = key === sortKey ? !sortDown : key === "size";
    sortKey = key;
    applyView();
  });
  $("treemap-up").addEventListener("click", () => {
    if (currentDir.parent) showDir(currentDir.parent);
  });
  window.addEventListener("hashchange", selectFromHash);
  let resizing = 0;
  window.addEventListener("resize", () => {
    clearTimeout(resizing);
    resizing = setTimeout(() => {
      drawTreemap();
      renderRows(true);
    }, 100);
  });
  start().catch((err) => {
    document.body.dataset.state = "error";
    $("problems").hidden = false;
    $("problems").textContent = "karv view: " + err.message;
  });
})();
