// The tab records the components show.
export type {
  LocalTab as LocalTabLike,
  SshTab as SshTabLike,
  TabRecord as TabLike,
} from "../state";
