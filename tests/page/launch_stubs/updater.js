import { invoke, error, errorText } from './common.js';
export async function CheckPatchInfo() {
  try {
    await invoke('query_launcher_patch');
  } catch (e) {
    error('fail to check patch ' + errorText(e));
  }
}
