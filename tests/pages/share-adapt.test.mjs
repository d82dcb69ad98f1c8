// The share's fit to the room's sender: the content hint from the server's activity reports,
// and the picture rate asked of the server from what the sender takes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadModules } from './load.mjs';

const get = loadModules(['inject/share-adapt.js'], { window: {}, performance: { now: () => 0 } });
const { newAdaptState, nextHint, nextRate } = get('newAdaptState', 'nextHint', 'nextRate');

// Reports of [pictures, mostly-changed pictures] a second, fed in turn from a fresh share; the
// hint after each (d: detail, m: motion).
test('the hint follows how much of the picture moves, without flapping', () => {
  const busy = [60, 60];
  const calm = [2, 0];
  const cases = [
    { what: 'a still window or document stays detailed', reports: [calm, calm, [3, 1], calm, calm], hints: 'ddddd' },
    { what: 'a video or game turns to motion after two busy seconds', reports: [busy, busy, busy], hints: 'dmm' },
    { what: 'a 24 a second video is busy', reports: [[24, 24], [24, 24]], hints: 'dm' },
    { what: 'so is one the machine or a lowered rate holds to 7 a second', reports: [[7, 7], [7, 6]], hints: 'dm' },
    { what: 'a small animation: many pictures, few mostly changed', reports: [[60, 5], [60, 5], [60, 5]], hints: 'ddd' },
    { what: 'a slide now and then is calm', reports: [[1, 1], [0, 0], [1, 1]], hints: 'ddd' },
    { what: 'one busy second (a scroll) is not enough', reports: [busy, calm, busy, calm, busy], hints: 'ddddd' },
    { what: 'motion back to detail after three calm seconds', reports: [busy, busy, calm, calm, calm, calm], hints: 'dmmmdd' },
    { what: 'a calm second in a game keeps motion', reports: [busy, busy, calm, busy, calm, calm, busy], hints: 'dmmmmmm' },
    { what: 'between the marks, neither busy nor calm: no change', reports: [[60, 24], [60, 24], [4, 4], [4, 4]], hints: 'dddd' },
    { what: 'between the marks in motion: stays motion', reports: [busy, busy, [60, 24], [60, 24], [4, 4], [4, 4]], hints: 'dmmmmm' },
    { what: 'missing counts are no movement', reports: [[undefined, undefined], [null, 'x'], [60, undefined]], hints: 'ddd' },
    { what: 'moving counts above the pictures count as all', reports: [[0, 10], [0, 10]], hints: 'dm' },
  ];
  for (const c of cases) {
    const state = newAdaptState();
    const hints = c.reports.map(([pictures, moving]) => nextHint(state, { pictures, moving }, 1)[0]).join('');
    assert.equal(hints, c.hints, c.what);
  }
});

test('a report counts per second whatever its span', () => {
  for (const [seconds, hint] of [[1, 'motion'], [2, 'motion'], [4, 'detail'], [0, 'motion']]) {
    const state = newAdaptState();
    nextHint(state, { pictures: 20, moving: 20 }, seconds);
    assert.equal(nextHint(state, { pictures: 20, moving: 20 }, seconds), hint, `20 over ${seconds} s`);
  }
});

test('in motion the rate is never lowered', () => {
  const state = newAdaptState();
  state.hint = 'motion';
  assert.equal(nextRate(state, 60, 10), 0);
});

test('turning to motion lifts a lowered rate', () => {
  const state = newAdaptState();
  state.rate = 12;
  nextHint(state, { pictures: 12, moving: 12 }, 1);
  assert.equal(nextHint(state, { pictures: 12, moving: 12 }, 1), 'motion');
  assert.equal(state.rate, 0);
});

// Pairs of the sender's figures in turn (fed into its track, sent out); the rate asked after each.
test('the rate asked of the server follows what the sender sends, and climbs back', () => {
  const cases = [
    { what: 'a sender that takes every picture asks for no limit', steps: [[60, 60], [58, 55]], rates: [0, 0] },
    { what: 'a sender at 10 of 60 gets 10 with headroom', steps: [[60, 10]], rates: [16] },
    { what: 'the rate settles where the sender stays', steps: [[60, 10], [16, 11], [16, 11]], rates: [16, 16, 16] },
    { what: 'lowered again when the sender falls further', steps: [[60, 10], [16, 4]], rates: [16, 8] },
    { what: 'never below the floor', steps: [[60, 0]], rates: [5] },
    { what: 'bandwidth back: climbs by half each time up to no limit',
      steps: [[60, 10], [16, 16], [24, 24], [36, 35], [54, 54]], rates: [16, 24, 36, 54, 0] },
    { what: 'too few pictures to judge (a still window) keeps the rate', steps: [[60, 10], [2, 1], [0, 0]], rates: [16, 16, 16] },
    { what: 'a sender almost at the rate asks for none', steps: [[60, 48]], rates: [0] },
    { what: 'missing figures keep the rate', steps: [[60, 10], [undefined, 5], [30, undefined]], rates: [16, 16, 16] },
  ];
  for (const c of cases) {
    const state = newAdaptState();
    const rates = c.steps.map(([fed, sent]) => nextRate(state, fed, sent));
    assert.deepEqual(rates, c.rates, c.what);
  }
});
