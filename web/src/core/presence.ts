// Who is online and with which status, kept from "presence" snapshots and "presence:update" deltas.

export type Availability = 'online' | 'dnd' | 'invisible';
export type Shown = 'online' | 'dnd' | 'offline';

export const AVAILABILITY: readonly { value: Availability; label: string }[] = [
  { value: 'online', label: 'В сети' },
  { value: 'dnd', label: 'Не беспокоить' },
  { value: 'invisible', label: 'Невидимка' },
];

export interface Presence {
  statuses: Record<string, string>;
  selfStatus: Availability;
}

export const EMPTY_PRESENCE: Presence = { statuses: {}, selfStatus: 'online' };

function availability(v: unknown, fallback: Availability): Availability {
  return v === 'online' || v === 'dnd' || v === 'invisible' ? v : fallback;
}

/** A snapshot replaces everything; a delta changes only what it names. */
export function applyPresence(prev: Presence, type: string, data: Record<string, unknown>): Presence {
  const full = type === 'presence';
  const statuses: Record<string, string> = full ? {} : { ...prev.statuses };
  if (data.statuses && typeof data.statuses === 'object') {
    for (const [id, s] of Object.entries(data.statuses as Record<string, unknown>)) if (typeof s === 'string') statuses[id] = s;
  }
  if (!full && Array.isArray(data.removed)) for (const id of data.removed) delete statuses[String(id)];
  const selfStatus = 'selfStatus' in data ? availability(data.selfStatus, prev.selfStatus) : full ? 'online' : prev.selfStatus;
  return { statuses, selfStatus };
}

export function shownStatus(p: Presence, id: string): Shown {
  const s = p.statuses[id];
  return s === 'online' || s === 'dnd' ? s : 'offline';
}

export function onlineIds(p: Presence): Set<string> {
  return new Set(Object.keys(p.statuses).filter((id) => shownStatus(p, id) !== 'offline'));
}

export const SHOWN_LABEL: Record<Shown, string> = { online: 'в сети', dnd: 'не беспокоить', offline: 'не в сети' };
