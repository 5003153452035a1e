/** Pixels of wheel movement per step: one row. */
export const WHEEL_STEP = 16;
/** Most reports one wheel event sends; a runaway delta must not flood the session. */
export const MAX_WHEEL_REPORTS = 64;

/** Wheel steps of one cell height: returns whole steps (negative is up) and what is left. */
export function wheelSteps(remainder: number, delta: number, cell: number) {
  const total = remainder + delta;
  const steps = Math.trunc(total / cell);
  return { steps, remainder: total - steps * cell };
}
