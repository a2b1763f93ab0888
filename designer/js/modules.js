// The envelopes the page opens, in the engine's order (dz_select_module):
// the first is the default, so that the page and its links stay as they
// were. The address chooses one with "?module=env2"; the settings in its
// hash stay the scenario alone, as `pxhost render` reads it.
export const MODULES = [
  { key: 'env1', index: 0, file: '8stage_env1.pxp', label: 'Envelope 1 (eight stages)' },
  { key: 'env2', index: 1, file: '8stage_env2.pxp', label: 'Envelope 2 (curves, loops, retrigger)' },
];

export function chosenModule(search) {
  const key = new URLSearchParams(search).get('module');
  return MODULES.find((m) => m.key === key) || MODULES[0];
}

// The address that opens the page with module `key`, the settings kept.
export function addressWithModule(key) {
  const params = new URLSearchParams(location.search);
  if (key === MODULES[0].key) params.delete('module');
  else params.set('module', key);
  const search = params.toString();
  return location.pathname + (search ? `?${search}` : '') + location.hash;
}
