import { z } from 'zod';
import { invoke } from './ipc';

export const appIdentitySchema = z.object({
  identifier: z.string(),
  productName: z.string(),
  version: z.string(),
});

export type AppIdentity = z.infer<typeof appIdentitySchema>;

export function fetchAppIdentity(): Promise<AppIdentity> {
  return invoke('app_identity', {}, appIdentitySchema);
}
