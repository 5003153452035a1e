// Once the whole run is over: the test users a test file could not remove
// itself (its afterAll ran out of time, its worker was ended) go too.
import { removeLeftUsers } from "../remote/testing/sshd";

export default function setup(): () => void {
  return () => {
    if (process.getuid?.() === 0) removeLeftUsers();
  };
}
