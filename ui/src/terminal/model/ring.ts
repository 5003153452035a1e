/**
 * Ring of at most `capacity` items, oldest first; pushing onto a full ring
 * evicts the oldest. Its storage grows with what it holds, so clearing costs
 * the items held, not the capacity.
 */
export class Ring<T> {
  private items: T[] = [];
  private start = 0;

  constructor(readonly capacity: number) {}

  get length(): number {
    return this.items.length;
  }

  get(i: number): T {
    const n = this.items.length;
    const at = this.start + i;
    return this.items[at >= n ? at - n : at];
  }

  /** Appends an item; returns the evicted oldest one when the ring was full. */
  push(item: T): T | undefined {
    if (this.capacity === 0) return item;
    if (this.items.length < this.capacity) {
      this.items.push(item);
      return undefined;
    }
    const evicted = this.items[this.start];
    this.items[this.start] = item;
    this.start = this.start + 1 === this.capacity ? 0 : this.start + 1;
    return evicted;
  }

  clear(): void {
    this.items = [];
    this.start = 0;
  }

  toArray(): T[] {
    const out: T[] = new Array(this.items.length);
    for (let i = 0; i < out.length; i++) out[i] = this.get(i);
    return out;
  }
}
