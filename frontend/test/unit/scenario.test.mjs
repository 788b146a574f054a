import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { hasLoc } from '../../js/lib/play.js';
import { regionCity } from '../../js/lib/catalog.js';

// The simulator's scenario that scripts/run.sh and scripts/realrun.sh start
// with: its cities are the first a newcomer sees, on the Play screen, in the
// event texts and on the network map, so each must be one the page's tables
// know (else the map puts it at the point of all other cities).
const scenario = JSON.parse(readFileSync(new URL('../../../tools/velmo-sim/scenarios/two-edges.json', import.meta.url), 'utf8'));

test('the shipped scenario names only cities the page knows', () => {
  const cities = [];
  for (const e of scenario.edges) cities.push(['edge ' + e.id, e.city], ['exit of ' + e.id, e.exit_city]);
  for (const g of scenario.games) for (const r of g.regions) cities.push(['region ' + r.id, regionCity(r.name)]);
  assert.ok(cities.length >= 4);
  for (const [what, city] of cities) assert.ok(hasLoc(city), `${what}: ${city}`);
});
