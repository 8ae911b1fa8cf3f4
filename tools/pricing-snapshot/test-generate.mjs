// The generator on a small catalogue sample: what each kind of catalogue price becomes in the
// snapshot, which provider wins a name, and that the same input gives the same bytes.
// Usage: node test-generate.mjs (exit status 0 when every check holds).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { gunzipSync } from "node:zlib";

const HERE = dirname(fileURLToPath(import.meta.url));
const dir = mkdtempSync(join(tmpdir(), "vr-snapshot-"));
try {
  const run = (out) => {
    execFileSync(process.execPath, [join(HERE, "generate.mjs"), "--catalogue", join(HERE, "test", "sample-catalogue.json"), "--out", out], { stdio: "pipe" });
    return readFileSync(out);
  };
  const a = run(join(dir, "a.json.gz"));
  const b = run(join(dir, "b.json.gz"));
  assert.ok(a.equals(b), "the same catalogue gives the same bytes");
  assert.equal(a.readUInt32LE(4), 0, "no time stamp in the gzip header");

  const text = gunzipSync(a).toString("utf8");
  const got = JSON.parse(text);
  const want = JSON.parse(readFileSync(join(HERE, "test", "expected-snapshot.json"), "utf8"));
  assert.deepEqual(got, want);
  assert.deepEqual(Object.keys(got), Object.keys(got).slice().sort(), "keys sorted");
  // Shadowed: the cloud's dated copy of the maker's model, whose start the maker matches.
  assert.equal(got["maker-pro-1-2026"], undefined);
  // Left out: a subscription catalogue, and a model without a token price.
  assert.equal(got["plan-model"], undefined);
  assert.equal(got["embed-only"], undefined);
  console.log("snapshot generator: all checks passed");
} finally {
  rmSync(dir, { recursive: true, force: true });
}
