// Addresses opened in the system browser. They must stay inside the shell's URL
// allow-list (the maker's web and downloads origins, the support address).
export const WEB_ORIGIN = 'https://corvane.app';
export const DOWNLOADS_ORIGIN = 'https://downloads.corvane.app';
export const SUPPORT_MAIL = 'mailto:support@corvane.app';

export const Links = {
  quickStart: `${WEB_ORIGIN}/docs/quick-start`,
  inventoryFormat: `${WEB_ORIGIN}/docs/inventory-format`,
  releases: `${DOWNLOADS_ORIGIN}/releases`,
  reportIssue: SUPPORT_MAIL,
  terms: `${WEB_ORIGIN}/terms`,
  privacy: `${WEB_ORIGIN}/privacy`,
} as const;
