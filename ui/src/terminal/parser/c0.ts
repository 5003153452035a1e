// Control codes by name, so handler code never carries bare numbers.

/** C0 controls (and DEL) the terminal looks at. */
export const C0 = {
  NUL: 0x00,
  BEL: 0x07,
  BS: 0x08,
  HT: 0x09,
  LF: 0x0a,
  VT: 0x0b,
  FF: 0x0c,
  CR: 0x0d,
  CAN: 0x18,
  SUB: 0x1a,
  ESC: 0x1b,
  FS: 0x1c,
  GS: 0x1d,
  SP: 0x20,
  DEL: 0x7f,
} as const;

/** Units that introduce or end sequences after ESC. */
export const ESC_FINAL = {
  CSI: 0x5b, // [
  OSC: 0x5d, // ]
  DCS: 0x50, // P
  SOS: 0x58, // X
  PM: 0x5e, // ^
  APC: 0x5f, // _
  ST: 0x5c, // backslash, the string terminator after ESC
} as const;
