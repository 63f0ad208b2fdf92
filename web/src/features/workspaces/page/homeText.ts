export type DayPart = 'morning' | 'afternoon' | 'night';

export function greeting(hour: number, userName: string | null | undefined): string {
  let text: string;
  if (hour < 5) text = 'Up late';
  else if (hour < 12) text = 'Good morning';
  else if (hour < 18) text = 'Good afternoon';
  else text = 'Good evening';
  const first = userName?.trim().split(/\s+/)[0] ?? '';
  return first === '' ? text : `${text}, ${first}`;
}

/** Which icon sits by the date line. */
export function dayPart(hour: number): DayPart {
  if (hour >= 5 && hour < 12) return 'morning';
  if (hour >= 12 && hour < 18) return 'afternoon';
  return 'night';
}

export function dateLine(now: Date): string {
  return now.toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric' }).toUpperCase();
}
