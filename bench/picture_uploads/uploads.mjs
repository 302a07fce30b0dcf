// The uploads of a picture-upload run, in a process of their own (so that
// sending them never delays the measuring client): --rounds rounds, each 8
// photographs (--photo) to the profile pictures of the lifters --lifters
// names and, unless --import is empty, the file --import to the quick
// import's preview, all at once from one session (--cookie); the next round
// once all are answered. Prints each round's answers as JSON lines.
//
//   node uploads.mjs --url URL --cookie COOKIE --photo FILE --lifters ID,ID,... [--import FILE] [--rounds 5]
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { option } from "../options.mjs";

const url = option("url", "");
const cookie = option("cookie", "");
const photo = readFileSync(option("photo", ""));
const lifters = option("lifters", "").split(",");
const importFile = option("import", "");
const list = importFile ? readFileSync(importFile) : null;
const rounds = Number(option("rounds", 5));

async function send(route, bytes, filename, type) {
  const form = new FormData();
  form.append("file", new Blob([bytes], { type }), filename);
  const began = performance.now();
  try {
    const res = await fetch(url + route, { method: "POST", headers: { Cookie: cookie, Origin: url }, body: form });
    await res.arrayBuffer();
    return { status: res.status, ms: performance.now() - began };
  } catch {
    return { status: 0, ms: performance.now() - began };
  }
}

for (let r = 0; r < rounds; r++) {
  const start = performance.now();
  const answers = await Promise.all([
    ...lifters.map((id) => send(`/api/competitor/${id}/profile-image`, photo, "kuva.jpg", "image/jpeg")),
    ...(list ? [send("/api/quick_import/preview", list, "ilmoittautuneet.csv", "text/csv")] : []),
  ]);
  process.stdout.write(JSON.stringify({ ms: performance.now() - start, answers }) + "\n");
}
