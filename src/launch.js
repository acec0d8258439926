import { listen } from './common.js';

function onGameState() {}

listen('update_game_state', onGameState);

export function initLaunch() {}
