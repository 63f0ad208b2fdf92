import type { OtpTiming } from './otpTiming';

/** What the e-mail screen hands the code screen, beside the address in the route's query. */
export interface OtpNavigationState {
  email: string;
  timing: OtpTiming;
}

declare module '@tanstack/history' {
  interface HistoryState {
    otp?: OtpNavigationState;
  }
}
