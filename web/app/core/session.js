// The signed-in device as /rapi/me describes it, and the network it calls from.

var ME = null, NET = '', SITE = '', ME_INFO = [], ME_VIA = '', JOIN_LOCAL = false;

export function setJoinLocal(v) { JOIN_LOCAL = v; }

export function setMe(v) { ME = v; }

export function setMeInfo(v) { ME_INFO = v; }

export function setMeVia(v) { ME_VIA = v; }

export function setNet(v) { NET = v; }

export function setSite(v) { SITE = v; }

export { JOIN_LOCAL, ME, ME_INFO, ME_VIA, NET, SITE };
