/**
 * React keys for a list whose ids may repeat (a message id sent twice, a share offered again):
 * the n-th entry with an id gets that id and n, so equal ids stay distinct cards.
 */
export function distinctKeys(ids: readonly string[]): string[] {
  const seen = new Map<string, number>();
  return ids.map((id) => {
    const n = seen.get(id) ?? 0;
    seen.set(id, n + 1);
    return `${id}#${n}`;
  });
}
