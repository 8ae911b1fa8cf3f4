// Writes pricing-bundled.json.gz from the pinned @pydantic/genai-prices catalogue: model name ->
// price, US dollars per token (the catalogue's prices are per million tokens).
//
//   node generate.mjs [--out FILE] [--catalogue FILE.json]
//
// Without --catalogue the providers come from the installed package (its bundled data, which
// waitForUpdate() hands out while nothing has replaced it); with it, from a JSON file holding the
// same list of providers (the test's small sample). Keys are sorted and the gzip header carries no
// time stamp, so the same catalogue always gives the same bytes.
//
// A model whose price never changes, has no tiers and no one-hour cache write stays the old
// four-element list [input, output, cache write, cache read]. Any other is an object
// {"rules": [rule, ...]}: a rule is {"p": [input, output, cache write, cache read, one-hour cache
// write], "tiers": [[over, [...five...]], ...]} with, after the first, either "from": "YYYY-MM-DD"
// (in force from that UTC day) or "utc": [start, end] (seconds of the UTC day, the end excluded;
// the window may wrap past midnight). The last rule whose condition holds is the price; the first
// has none and holds always. A tier's prices apply to every token of a request whose input
// (uncached, cache write and cache read together) is above `over`.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const HERE = dirname(fileURLToPath(import.meta.url));
const PER_MILLION = 1e6;
const PRICE_KEYS = ["input_mtok", "output_mtok", "cache_write_mtok", "cache_read_mtok", "cache_write_1h_mtok"];

// Makers' own price lists come first when several providers list the same model; clouds,
// resellers and aggregators only fill in models no maker lists. Earlier in this list wins.
const FIRST_PARTY = [
  "anthropic", "openai", "google", "deepseek", "x-ai", "mistral", "moonshotai", "zai", "zhipuai", "meta",
  "minimax", "cohere", "perplexity", "voyageai", "arcee",
];
// Subscription catalogues: their figures are credits of a plan, not pay-per-use prices.
const EXCLUDED = new Set(["github-copilot"]);

function args(argv) {
  const out = { out: join(HERE, "pricing-bundled.json.gz"), catalogue: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--out") out.out = argv[++i];
    else if (argv[i] === "--catalogue") out.catalogue = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return out;
}

function rank(providerId, modelId) {
  const i = FIRST_PARTY.indexOf(providerId);
  if (i >= 0) return i;
  return FIRST_PARTY.length + (modelId.includes("/") ? 1 : 0);
}

// Twelve significant digits drop the binary noise of the division (0.2 / 1e6 gives 2e-7).
function perToken(v) {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? Number((v / PER_MILLION).toPrecision(12)) : 0;
}

// A catalogue price: a number, or {base, tiers: [{start, price}]} where a tier holds above `start`.
function priceAbove(v, over) {
  if (v && typeof v === "object") {
    let p = v.base;
    for (const t of [...v.tiers].sort((a, b) => a.start - b.start)) if (over >= t.start) p = t.price;
    return perToken(p);
  }
  return perToken(v);
}

function thresholds(prices) {
  const set = new Set();
  for (const k of PRICE_KEYS) {
    const v = prices[k];
    if (v && typeof v === "object") for (const t of v.tiers) set.add(t.start);
  }
  return [...set].sort((a, b) => a - b);
}

function tuple(prices, over) {
  return PRICE_KEYS.map((k) => priceAbove(prices[k], over));
}

// "HH:MM:SS" with "Z" or an offset, as seconds of the UTC day.
function utcSeconds(text) {
  const m = /^(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(Z|([+-])(\d{2}):(\d{2}))$/.exec(text);
  if (!m) throw new Error(`time of day ${text}`);
  const local = Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]);
  const offset = m[4] === "Z" ? 0 : (m[5] === "+" ? 1 : -1) * (Number(m[6]) * 3600 + Number(m[7]) * 60);
  return (((local - offset) % 86400) + 86400) % 86400;
}

function rule(entry) {
  const prices = entry.prices ?? {};
  const r = { p: tuple(prices, 0) };
  const over = thresholds(prices);
  if (over.length) r.tiers = over.map((t) => [t, tuple(prices, t)]);
  const c = entry.constraint;
  if (c?.type === "start_date") {
    if (!/^\d{4}-\d{2}-\d{2}$/.test(c.start_date)) throw new Error(`start date ${c.start_date}`);
    r.from = c.start_date;
  } else if (c?.type === "time_of_date") {
    r.utc = [utcSeconds(c.start_time), utcSeconds(c.end_time)];
  } else if (c) {
    throw new Error(`constraint ${JSON.stringify(c)}`);
  }
  return r;
}

// The snapshot value of one model, or null when its newest standard price has neither an input
// nor an output price.
function value(model) {
  const list = Array.isArray(model.prices) ? model.prices : [{ prices: model.prices }];
  const rules = list.map(rule);
  delete rules[0].from;  // the first rule is the fall-back and holds always
  delete rules[0].utc;
  const dated = rules.filter((r) => r.utc === undefined);
  const newest = dated[dated.length - 1].p;
  if (newest[0] === 0 && newest[1] === 0) return null;
  if (rules.length === 1 && !rules[0].tiers && rules[0].p[4] === 0) return rules[0].p.slice(0, 4);
  return { rules };
}

// The names a model answers to, as {name, start}: its id, then the exact names and name starts its
// match rule lists (regular expressions and name parts are left to the id); `start` marks a name
// the catalogue matches as the start of longer names. A provider path is dropped, as the price
// lookup also tries the part after the last "/".
function names(model) {
  const out = [{ name: model.id, start: false }];
  const walk = (m) => {
    if (!m || typeof m !== "object") return;
    if (Array.isArray(m.or)) m.or.forEach(walk);
    if (typeof m.equals === "string") out.push({ name: m.equals, start: false });
    if (typeof m.starts_with === "string") out.push({ name: m.starts_with, start: true });
  };
  walk(model.match);
  const at = new Map();
  const list = [];
  for (const { name, start } of out) {
    const n = name.split("/").pop().trim().toLowerCase();
    if (!n) continue;
    if (at.has(n)) at.get(n).start ||= start;
    else {
      at.set(n, { name: n, start });
      list.push(at.get(n));
    }
  }
  return list;
}

function build(providers) {
  const best = new Map();  // name -> {rank, alias, start, value}
  for (const provider of [...providers].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))) {
    if (EXCLUDED.has(provider.id)) continue;
    for (const model of provider.models ?? []) {
      const v = value(model);
      if (v === null) continue;
      const r = rank(provider.id, model.id);
      names(model).forEach(({ name, start }, i) => {
        const alias = i === 0 ? 0 : 1;  // a model's own id beats another model's alias
        const seen = best.get(name);
        if (!seen || r < seen.rank || (r === seen.rank && alias < seen.alias)) best.set(name, { rank: r, alias, start, value: v });
      });
    }
  }
  // A name that a better-ranked provider matches by its start (a cloud's dated copy of a maker's
  // model) is left to that provider: the lookup then finds the maker's entry as its longest prefix.
  const starts = [...best].filter(([, e]) => e.start);
  for (const [name, e] of [...best]) {
    if (starts.some(([s, b]) => b.rank < e.rank && s !== name && name.startsWith(s))) best.delete(name);
  }
  return best;
}

// Written by hand so that every object's keys come out sorted, whatever JavaScript's own key order.
function sorted(v) {
  if (Array.isArray(v)) return `[${v.map(sorted).join(",")}]`;
  if (v && typeof v === "object") {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${sorted(v[k])}`).join(",")}}`;
  }
  return JSON.stringify(v);
}

const opts = args(process.argv.slice(2));
const tool = JSON.parse(readFileSync(join(HERE, "package.json"), "utf8"));
let providers, catalogue, released;
if (opts.catalogue) {
  const sample = JSON.parse(readFileSync(opts.catalogue, "utf8"));
  providers = sample.providers;
  catalogue = sample.catalogue;
  released = sample.released;
} else {
  const name = tool.catalogue.package;
  const pkg = JSON.parse(readFileSync(join(HERE, "node_modules", name, "package.json"), "utf8"));
  if (pkg.version !== tool.dependencies[name]) {
    throw new Error(`${name} ${pkg.version} is installed, ${tool.dependencies[name]} is pinned: run npm ci`);
  }
  const { waitForUpdate } = await import(name);
  providers = await waitForUpdate();
  catalogue = `${name}@${pkg.version}`;
  released = tool.catalogue.released;
}
if (!/^\d{4}-\d{2}-\d{2}$/.test(released ?? "")) throw new Error("the catalogue's release date (YYYY-MM-DD) is missing");

const best = build(providers);
const out = {
  _meta: {
    catalogue,
    catalogue_date: released,
    format: 2,
    models: best.size,
    units: "USD per token: input, output, cache write, cache read, one-hour cache write",
  },
};
for (const [name, { value: v }] of best) out[name] = v;

const gz = gzipSync(Buffer.from(sorted(out), "utf8"), { level: 9 });
gz.writeUInt32LE(0, 4);  // no modification time in the header
gz[9] = 255;             // operating system: unknown, the same on every machine
writeFileSync(opts.out, gz);
console.log(`pricing-bundled.json.gz: ${best.size} names from ${catalogue} (released ${released})`);
