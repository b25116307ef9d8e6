// Importing this hands the shell the assistant's background work: the daily voice learning,
// the mail embedding passes and the price-direction triage after each inbox load.
import { provide } from '../shell/seams';
import { index_pass } from './embedding_index';
import { run_price_scan } from './price_triage';
import { autolearn_run } from './voice';

provide({
  voice_relearn: autolearn_run,
  mail_embedding: index_pass,
  run_price_scan,
});
