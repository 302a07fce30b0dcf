// Shared by the Node benchmarks that drive the server program.
import { addGroup, addReadyLifter } from "../tests/e2e/harness.mjs";

// The p-th percentile (0 < p <= 100) of the values, nearest rank.
export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// `count` ready lifters in groups of 14 (lots 1..count); answers their ids in lot order.
export async function addLiftersInGroups(desk, count) {
  const groups = [];
  for (let g = 0; g < Math.ceil(count / 14); g++) groups.push(await addGroup(desk, `Ryhmä ${g + 1}`));
  const ids = [];
  for (let i = 0; i < count; i++) {
    const lifter = await addReadyLifter(desk, {
      first_name: `Nostaja${i}`, last_name: "Penkki", lot_no: i + 1, group_id: groups[Math.floor(i / 14)],
      squat_start: 100 + (i % 50), bench_start: 60 + (i % 40), deadlift_start: 120 + (i % 60),
    });
    ids.push(lifter.id);
  }
  return ids;
}

// Counts a raw connection's answer by its status ("cut" when it had none) in
// a sender's tally ({ answered: {status: n}, cut }).
export function countAnswer(tally, received) {
  const status = received.startsWith("HTTP/1.1 ") ? received.slice(9, 12) : null;
  if (status) tally.answered[status] = (tally.answered[status] || 0) + 1;
  else tally.cut++;
}
