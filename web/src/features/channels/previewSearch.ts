import { z } from 'zod';
import { optionalSearchText } from '../../lib/routeSearch';

/** The builds screen's query: the channel a preview link offers to switch to. */
export const previewSearchSchema = z.object({ channel: optionalSearchText });
