// The desktop's store plug-in in memory: one store per file name, as the desktop keeps them.
export function memoryStores(initial: Record<string, Record<string, unknown>> = {}) {
  const files = new Map<string, Map<string, unknown>>(
    Object.entries(initial).map(([file, entries]) => [file, new Map(Object.entries(entries))]),
  );
  const rids: string[] = [];
  const answer = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    if (cmd === 'plugin:store|load') {
      const file = String(args.path);
      if (!files.has(file)) files.set(file, new Map());
      const known = rids.indexOf(file);
      return known >= 0 ? known : rids.push(file) - 1;
    }
    const store = files.get(rids[Number(args.rid)] ?? '');
    if (!store) throw 'resource id not found';
    const key = String(args.key);
    switch (cmd) {
      case 'plugin:store|get':
        return store.has(key) ? { exists: true, value: store.get(key) } : { exists: false };
      case 'plugin:store|set':
        store.set(key, args.value);
        return null;
      case 'plugin:store|delete':
        return store.delete(key);
      default:
        throw `Command ${cmd} not found`;
    }
  };
  return { files, answer };
}
