import { C0, ESC_FINAL } from "./c0";

// A DEC/ANSI-style state machine over UTF-16 code units. It knows nothing of
// the screen: complete pieces go to a sink. State lasts across feed() calls, so
// a sequence split between writes is read as one.

/** CSI parameters, parsed as they arrive (digits saturate, never grow a string). */
export class Params {
  static readonly MAX_VALUE = 0x7fffffff;
  // Well above what programs send (an SGR of several true-colour changes
  // takes five values each); past it further values are dropped.
  static readonly MAX_COUNT = 256;
  readonly values: number[] = new Array(Params.MAX_COUNT).fill(0);
  length = 0;

  /** Parameter i, 0 when missing. */
  get(i: number): number {
    return i < this.length ? this.values[i] : 0;
  }

  /** Parameter i with 0 or missing read as `dflt`. */
  getOr(i: number, dflt: number): number {
    const v = this.get(i);
    return v === 0 ? dflt : v;
  }
}

export interface ParserSink {
  /**
   * Prints data[start, end) up to the first C0 control (below 0x20) and returns
   * the index where it stopped. Scanning and printing are one pass over the text.
   */
  print(data: string, start: number, end: number): number;
  /** A C0 control in the ground state. */
  execute(code: number): void;
  /** A complete CSI sequence; prefix is a leading 0x3C-0x3F marker or 0. */
  csi(params: Params, final: number, prefix: number, intermediates: string): void;
  /** ESC followed by a final (after any intermediates). */
  esc(final: number, intermediates: string): void;
  /** A complete OSC string, without its terminator. */
  osc(data: string): void;
}

/** The parser's states (plain numbers: the switch below is the hot loop). */
export const State = {
  Ground: 0,
  Escape: 1,
  EscapeIntermediate: 2,
  CsiParam: 3,
  CsiIntermediate: 4,
  OscString: 5,
  DcsString: 6,
} as const;
export type State = (typeof State)[keyof typeof State];

/** OSC strings longer than this are dropped whole, up to their terminator. */
export const OSC_MAX = 1 << 20;

const isIntermediate = (c: number) => c >= 0x20 && c <= 0x2f;
const isFinal = (c: number) => c >= 0x40 && c <= 0x7e;
const isDigit = (c: number) => c >= 0x30 && c <= 0x39;
const isMarker = (c: number) => c >= 0x3c && c <= 0x3f;
/** DCS, SOS, PM and APC: strings read to their end and dropped (kitty graphics is APC). */
const isIgnoredString = (c: number) =>
  c === ESC_FINAL.DCS || c === ESC_FINAL.SOS || c === ESC_FINAL.PM || c === ESC_FINAL.APC;
const COLON = 0x3a;
const SEMICOLON = 0x3b;

export class Parser {
  state: State = State.Ground;
  private params = new Params();
  private cur = 0; // value of the parameter being read
  private colon = false; // rest of this piece is a sub-parameter: ignored
  private seen = false; // any parameter character after the prefix
  private prefix = 0;
  private malformed = false; // a marker in the middle: drop the sequence
  private inter = "";
  private osc: string[] = [];
  private oscLen = 0;
  private oscOverflow = false;
  private lastWasEsc = false; // OSC: previous unit was ESC

  constructor(private readonly sink: ParserSink) {}

  /** Units held for an unfinished OSC string (bounded by OSC_MAX). */
  get pendingLength(): number {
    return this.oscLen;
  }

  reset(): void {
    this.state = State.Ground;
    this.osc = [];
    this.oscLen = 0;
    this.oscOverflow = false;
    this.lastWasEsc = false;
  }

  feed(data: string): void {
    const len = data.length;
    const sink = this.sink;
    let i = 0;
    while (i < len) {
      switch (this.state) {
        case State.Ground: {
          i = sink.print(data, i, len);
          if (i >= len) break;
          const c = data.charCodeAt(i++);
          if (c === C0.ESC) this.state = State.Escape;
          else sink.execute(c);
          break;
        }
        case State.Escape: {
          const c = data.charCodeAt(i++);
          if (c === ESC_FINAL.CSI) {
            const end = this.plainCsi(data, i, len);
            if (end > 0) i = end;
            else this.beginCsi();
          } else if (c === ESC_FINAL.OSC) this.beginOsc();
          else if (isIgnoredString(c)) this.state = State.DcsString;
          // A string terminator, alone or ending a string: nothing to do.
          else if (c === ESC_FINAL.ST) this.state = State.Ground;
          else if (isIntermediate(c)) {
            this.inter = String.fromCharCode(c);
            this.state = State.EscapeIntermediate;
          } else {
            this.state = State.Ground;
            sink.esc(c, "");
          }
          break;
        }
        case State.EscapeIntermediate: {
          // ESC ( B, ESC # 8, ESC % G, ESC SP F: the final is consumed with them.
          const c = data.charCodeAt(i++);
          if (isIntermediate(c)) this.inter += String.fromCharCode(c);
          else {
            this.state = State.Ground;
            sink.esc(c, this.inter);
          }
          break;
        }
        case State.CsiParam:
          i = this.csiParam(data, i, len);
          break;
        case State.CsiIntermediate: {
          const c = data.charCodeAt(i++);
          if (isIntermediate(c)) this.inter += String.fromCharCode(c);
          else if (isFinal(c)) this.dispatchCsi(c);
          else this.state = State.Ground; // abandoned, the unit with it
          break;
        }
        case State.OscString:
          i = this.oscString(data, i, len);
          break;
        case State.DcsString:
          i = this.dcsString(data, i, len);
          break;
      }
    }
  }

  /**
   * The common CSI, digits and semicolons then the final (ESC [ 1 ; 31 m,
   * ESC [ 5 ; 10 H), read and dispatched in one pass from `i`, just after the
   * [. Returns where it ended, or 0 when the sequence is anything else or
   * does not end in this text: the state machine then reads it from `i`.
   */
  private plainCsi(data: string, i: number, len: number): number {
    const p = this.params;
    const values = p.values;
    let n = 0;
    let cur = 0;
    let seen = false;
    for (let j = i; j < len; j++) {
      const c = data.charCodeAt(j);
      if (c >= 0x30 && c <= 0x39) {
        cur = cur * 10 + (c - 0x30);
        if (cur > Params.MAX_VALUE) cur = Params.MAX_VALUE;
        seen = true;
      } else if (c === SEMICOLON) {
        if (n >= Params.MAX_COUNT) return 0;
        values[n++] = cur;
        cur = 0;
        seen = true;
      } else if (c >= 0x40 && c <= 0x7e) {
        if (seen) {
          if (n >= Params.MAX_COUNT) return 0;
          values[n++] = cur;
        }
        p.length = n;
        this.state = State.Ground;
        this.sink.csi(p, c, 0, "");
        return j + 1;
      } else return 0;
    }
    return 0;
  }

  private beginCsi(): void {
    this.params.length = 0;
    this.cur = 0;
    this.colon = false;
    this.seen = false;
    this.prefix = 0;
    this.malformed = false;
    this.inter = "";
    this.state = State.CsiParam;
  }

  private csiParam(data: string, i: number, len: number): number {
    while (i < len) {
      const c = data.charCodeAt(i++);
      if (isDigit(c)) {
        if (!this.colon) {
          const v = this.cur * 10 + (c - 0x30);
          this.cur = v > Params.MAX_VALUE ? Params.MAX_VALUE : v;
        }
        this.seen = true;
      } else if (c === SEMICOLON) {
        this.pushParam();
        this.seen = true;
      } else if (c === COLON) {
        this.colon = true;
        this.seen = true;
      } else if (isMarker(c)) {
        if (!this.seen && this.prefix === 0) this.prefix = c;
        else this.malformed = true;
      } else if (isFinal(c)) {
        this.dispatchCsi(c);
        return i;
      } else if (isIntermediate(c)) {
        this.inter = String.fromCharCode(c);
        this.state = State.CsiIntermediate;
        return i;
      } else {
        // A control, ESC, DEL or a unit above 0x7E abandons the sequence.
        this.state = State.Ground;
        return i;
      }
    }
    return i;
  }

  private pushParam(): void {
    const p = this.params;
    if (p.length < Params.MAX_COUNT) p.values[p.length++] = this.cur;
    this.cur = 0;
    this.colon = false;
  }

  private dispatchCsi(final: number): void {
    this.state = State.Ground;
    if (this.seen) this.pushParam();
    if (this.malformed) return;
    this.sink.csi(this.params, final, this.prefix, this.inter);
  }

  private beginOsc(): void {
    this.osc = [];
    this.oscLen = 0;
    this.oscOverflow = false;
    this.lastWasEsc = false;
    this.state = State.OscString;
  }

  // An OSC string ends at BEL or ESC \. As with the other strings, CAN and
  // SUB abort it and an ESC that does not begin ESC \ drops it and begins a
  // new sequence: an OSC left open (a cut-off title, binary output) never
  // swallows what follows, a reset (ESC c) included.
  private oscString(data: string, i: number, len: number): number {
    if (this.lastWasEsc) {
      // The ESC ended the last write; this unit says what it began.
      this.lastWasEsc = false;
      if (data.charCodeAt(i) === ESC_FINAL.ST) return this.endOsc(i + 1);
      this.abortOsc(State.Escape);
      return i;
    }
    let j = i;
    let c = 0;
    while (j < len) {
      c = data.charCodeAt(j);
      if (c === C0.BEL || c === C0.ESC || c === C0.CAN || c === C0.SUB) break;
      j++;
    }
    if (j > i) this.collectOsc(data, i, j);
    if (j >= len) return j;
    if (c === C0.BEL) return this.endOsc(j + 1);
    if (c === C0.ESC) {
      if (j + 1 >= len) {
        this.lastWasEsc = true;
        return j + 1;
      }
      if (data.charCodeAt(j + 1) === ESC_FINAL.ST) return this.endOsc(j + 2);
      this.abortOsc(State.Escape);
      return j + 1;
    }
    this.abortOsc(State.Ground); // CAN or SUB
    return j + 1;
  }

  private collectOsc(data: string, from: number, to: number): void {
    if (this.oscOverflow) return;
    if (this.oscLen + (to - from) > OSC_MAX) {
      this.oscOverflow = true;
      this.osc = [];
      this.oscLen = 0;
    } else {
      this.osc.push(data.slice(from, to));
      this.oscLen += to - from;
    }
  }

  /** The string is complete: handed over unless it grew past the cap. */
  private endOsc(next: number): number {
    const overflow = this.oscOverflow;
    const text = this.osc.join("");
    this.abortOsc(State.Ground);
    if (!overflow) this.sink.osc(text);
    return next;
  }

  private abortOsc(next: State): void {
    this.osc = [];
    this.oscLen = 0;
    this.oscOverflow = false;
    this.lastWasEsc = false;
    this.state = next;
  }

  // DCS, SOS, PM and APC strings are dropped whole, nothing kept, so their
  // length costs no memory. As in DEC's parser, CAN and SUB abort the string
  // and ESC ends it and begins a new sequence (ESC \ is the usual end): a
  // string opened by binary output never swallows what follows.
  private dcsString(data: string, i: number, len: number): number {
    while (i < len) {
      const c = data.charCodeAt(i++);
      if (c === C0.ESC) {
        this.state = State.Escape;
        return i;
      }
      if (c === C0.CAN || c === C0.SUB) {
        this.state = State.Ground;
        return i;
      }
    }
    return i;
  }
}
