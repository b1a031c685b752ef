// The page of `audiolib serve`: browse, search with the query language, edit
// tracks, keep playlists, play, and the library's figures. Every text from
// the library goes in as text (textContent), never as markup.
"use strict";

const token = document.querySelector('meta[name="audiolib-token"]').content;
const $ = (id) => document.getElementById(id);
const editable = ["Title", "Artist", "Album", "Genre", "Year", "Track", "Composer", "Comments", "Rating"];

let listing = [];      // the tracks shown
let queue = [];        // what the player plays, in turn
let queuePos = -1;
let current = null;    // the track in the detail panel
let playlists = [];
let chosenPlaylist = null;

class ApiError extends Error {
  constructor(status, body) {
    super(body && body.error ? body.error : "HTTP " + status);
    this.status = status;
    this.position = body && typeof body.position === "number" ? body.position : -1;
  }
}

async function api(method, path, body) {
  const options = { method, headers: {} };
  if (method !== "GET") options.headers["X-Audiolib-Token"] = token;
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const res = await fetch(path, options);
  const data = await res.json().catch(() => null);
  if (!res.ok) throw new ApiError(res.status, data);
  return data;
}

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function minutes(ms) {
  const s = Math.round(ms / 1000);
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

// --- names

async function loadNames(table) {
  const names = await api("GET", "/api/" + table);
  names.sort((a, b) => a.name.localeCompare(b.name));
  const ul = $(table);
  ul.replaceChildren();
  for (const n of names) {
    const li = el("li", n.name || "(none)");
    li.dataset.id = n.id;
    li.title = n.name;
    li.addEventListener("click", () => showName(table, n, li));
    ul.append(li);
  }
  if (table === "playlists") {
    playlists = names;
    const select = $("add-to-playlist");
    select.replaceChildren(el("option", "add to playlist…"));
    select.firstChild.value = "";
    for (const p of names) {
      const o = el("option", p.name);
      o.value = p.id;
      select.append(o);
    }
  }
}

function choose(li) {
  for (const c of document.querySelectorAll("ul.names li.chosen")) c.classList.remove("chosen");
  if (li) li.classList.add("chosen");
}

async function showName(table, n, li) {
  choose(li);
  const data = await api("GET", "/api/" + table + "/" + n.id);
  chosenPlaylist = table === "playlists" ? n : null;
  $("delete-playlist").hidden = !chosenPlaylist;
  showTracks((table === "playlists" ? "Playlist " : "") + (n.name || "(none)"), data.tracks);
}

// --- tracks

function showTracks(title, tracks, total) {
  listing = tracks;
  $("listing-title").textContent = title;
  $("listing-count").textContent =
    (total !== undefined && total > tracks.length ? tracks.length + " of " + total : tracks.length) +
    (tracks.length === 1 ? " track" : " tracks");
  const body = $("tracks").tBodies[0];
  body.replaceChildren();
  tracks.forEach((t, i) => {
    const tr = document.createElement("tr");
    tr.dataset.id = t.Id;
    const play = el("button", "▶");
    play.title = "play";
    play.addEventListener("click", (e) => { e.stopPropagation(); playFrom(tracks, i); });
    const td = el("td", null, "play");
    td.append(play);
    tr.append(td, el("td", t.Track || "", "num"), el("td", t.Title), el("td", t.Artist), el("td", t.Album),
              el("td", t.Year || ""), el("td", minutes(t.Duration)));
    const last = el("td");
    if (chosenPlaylist) {
      const out = el("button", "✕");
      out.title = "take out of the playlist";
      out.addEventListener("click", (e) => { e.stopPropagation(); takeOut(t.Id); });
      last.append(out);
    }
    tr.append(last);
    tr.addEventListener("click", () => showTrack(t.Id));
    body.append(tr);
  });
}

async function search(condition) {
  const box = $("search");
  try {
    const data = await api("GET", "/api/tracks?limit=1000&where=" + encodeURIComponent(condition));
    box.classList.remove("bad");
    $("query-error").hidden = true;
    choose(null);
    chosenPlaylist = null;
    $("delete-playlist").hidden = true;
    showTracks(condition ? "Tracks where " + condition : "All tracks", data.tracks, data.total);
  } catch (e) {
    if (!(e instanceof ApiError) || e.status !== 400) throw e;
    box.classList.add("bad");
    showQueryError(condition, e.message, e.position);
  }
}

// The condition again with the character where the engine stopped marked.
function showQueryError(condition, message, position) {
  $("query-message").textContent = message;
  const pre = $("query-marked");
  pre.replaceChildren();
  if (position >= 0) {
    const chars = Array.from(condition);
    const at = Math.min(position, chars.length);
    const mark = el("mark", at < chars.length ? chars[at] : " ");
    pre.append(chars.slice(0, at).join(""), mark, chars.slice(at + 1).join(""));
  }
  $("query-error").hidden = false;
}

async function showTrack(id) {
  const t = await api("GET", "/api/tracks/" + id);
  current = t;
  for (const tr of $("tracks").tBodies[0].rows) tr.classList.toggle("chosen", tr.dataset.id === String(id));
  $("detail").hidden = false;
  $("detail-id").textContent = t.Id;
  const fields = $("edit-fields");
  fields.replaceChildren();
  for (const key of editable) {
    const label = el("label", key);
    const input = document.createElement("input");
    input.name = key;
    input.value = t[key] === null || t[key] === undefined ? "" : t[key];
    label.append(input);
    fields.append(label);
  }
  $("detail-file").textContent = t.FolderName + "/" + t.FileName + " · " + t.FormatString;
  $("edit-status").textContent = "";
}

async function saveTrack(event) {
  event.preventDefault();
  if (!current) return;
  const changes = {};
  for (const input of $("edit-fields").querySelectorAll("input")) {
    const before = current[input.name] === null || current[input.name] === undefined ? "" : String(current[input.name]);
    if (input.value !== before) changes[input.name] = input.value;
  }
  const status = $("edit-status");
  if (Object.keys(changes).length === 0) { status.textContent = "nothing changed"; return; }
  try {
    current = await api("PATCH", "/api/tracks/" + current.Id, changes);
    status.className = "";
    status.textContent = "saved";
    const i = listing.findIndex((t) => t.Id === current.Id);
    if (i >= 0) { listing[i] = current; showTracks($("listing-title").textContent, listing); }
    await Promise.all(["genres", "artists", "albums"].map(loadNames));
    await loadStats();
  } catch (e) {
    status.className = "bad";
    status.textContent = e.message;
  }
}

async function deleteTrack() {
  if (!current || !confirm("Delete track " + current.Id + " (" + current.Title + ") from the library?")) return;
  await api("DELETE", "/api/tracks/" + current.Id);
  listing = listing.filter((t) => t.Id !== current.Id);
  showTracks($("listing-title").textContent, listing);
  $("detail").hidden = true;
  current = null;
  await loadStats();
}

// --- playlists

async function makePlaylist(event) {
  event.preventDefault();
  const name = $("playlist-name").value.trim();
  if (!name) return;
  try {
    await api("POST", "/api/playlists", { name });
    $("playlist-name").value = "";
    await loadNames("playlists");
  } catch (e) {
    alert(e.message);
  }
}

async function addToPlaylist() {
  const select = $("add-to-playlist");
  const id = select.value;
  const name = select.options[select.selectedIndex].text;
  select.value = "";
  if (!id || !current) return;
  await api("POST", "/api/playlists/" + id + "/tracks", { ids: [current.Id] });
  $("edit-status").textContent = "added to " + name;
  if (chosenPlaylist && String(chosenPlaylist.id) === id) await showName("playlists", chosenPlaylist, null);
}

async function takeOut(trackId) {
  const data = await api("DELETE", "/api/playlists/" + chosenPlaylist.id + "/tracks/" + trackId);
  showTracks("Playlist " + chosenPlaylist.name, data.tracks);
}

async function deletePlaylist() {
  if (!chosenPlaylist || !confirm("Delete the playlist " + chosenPlaylist.name + "?")) return;
  await api("DELETE", "/api/playlists/" + chosenPlaylist.id);
  chosenPlaylist = null;
  await loadNames("playlists");
  await search("");
}

// --- the player

function playFrom(tracks, i) {
  queue = tracks.slice();
  queuePos = i - 1;
  playNext();
}

function playNext() {
  queuePos += 1;
  const player = $("player");
  if (queuePos >= queue.length) { $("now-playing").textContent = "nothing playing"; return; }
  const t = queue[queuePos];
  player.src = "/api/tracks/" + t.Id + "/audio";
  $("now-playing").textContent = t.Title + " — " + (t.Artist || "");
  player.play().catch(() => {});
}

// --- stats

function chart(target, rows) {
  const box = $(target);
  box.replaceChildren();
  const most = Math.max(1, ...rows.map((r) => r.tracks));
  for (const r of rows) {
    const row = el("div", null, "row");
    const bar = el("div", null, "bar");
    bar.style.width = Math.round((r.tracks / most) * 180) + "px";
    row.append(el("span", r.label, "label"), bar, el("span", r.tracks, "count"));
    box.append(row);
  }
}

async function loadStats() {
  const s = await api("GET", "/api/stats");
  const hours = Math.floor(s.duration / 3600000);
  $("stats-line").textContent = s.tracks + " tracks, " + s.albums + " albums, " + s.artists + " artists, " +
    s.genres + " genres, " + s.playlists + " playlists; " + (hours ? hours + " h " : "") +
    minutes(s.duration % 3600000) + " of music";
  chart("chart-genres", s.perGenre.map((g) => ({ label: g.name || "(none)", tracks: g.tracks })));
  chart("chart-years", s.perYear.map((y) => ({ label: y.year || "(none)", tracks: y.tracks })));
}

// --- start

function report(e) { console.error(e); }

window.addEventListener("DOMContentLoaded", () => {
  $("search-form").addEventListener("submit", (e) => { e.preventDefault(); search($("search").value).catch(report); });
  $("edit-form").addEventListener("submit", (e) => saveTrack(e).catch(report));
  $("delete-track").addEventListener("click", () => deleteTrack().catch(report));
  $("new-playlist").addEventListener("submit", (e) => makePlaylist(e).catch(report));
  $("add-to-playlist").addEventListener("change", () => addToPlaylist().catch(report));
  $("delete-playlist").addEventListener("click", () => deletePlaylist().catch(report));
  $("play-all").addEventListener("click", () => { if (listing.length) playFrom(listing, 0); });
  $("player").addEventListener("ended", playNext);
  $("next").addEventListener("click", playNext);
  Promise.all([...["genres", "artists", "albums", "playlists"].map(loadNames), search(""), loadStats()]).catch(report);
});
