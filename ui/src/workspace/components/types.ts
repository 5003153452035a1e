// The fields of a tab record the components read.
export interface SshTabLike {
  id: string;
  type: "ssh";
  serverId: string;
  sessionName: string;
  windowIndex: number;
  windowName: string;
  serverName: string;
}

export interface LocalTabLike {
  id: string;
  type: "local";
  sessionId?: string | null;
  label: string;
  tmuxSession?: string;
}

export type TabLike = SshTabLike | LocalTabLike;
