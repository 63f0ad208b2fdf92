import { z } from 'zod';
import { optionalSearchText } from '../../lib/routeSearch';
import type { OtpTiming } from './otpTiming';

/** What the e-mail screen hands the code screen, beside the address in the route's query. */
export interface OtpNavigationState {
  email: string;
  timing: OtpTiming;
}

/** The code screen's query: the address, kept there so a reload still knows where the code went. */
export const otpSearchSchema = z.object({
  email: optionalSearchText.transform((text) => text?.trim()),
});

declare module '@tanstack/history' {
  interface HistoryState {
    otp?: OtpNavigationState;
  }
}
