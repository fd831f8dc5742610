import { queryKeys } from '../ipc/queries';
import { queryClient } from '../ipc/queryClient';

export const refreshApiSessions = () => queryClient.invalidateQueries({ queryKey: queryKeys.apiSessions });
