import { QueryClient } from '@tanstack/react-query';

/**
 * The one query cache of the front end. It lives above the sign-in store, so signing in again or
 * switching backends keeps it; each query's key names its backend where that matters.
 */
export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { retry: 1, staleTime: 30_000 },
  },
});
