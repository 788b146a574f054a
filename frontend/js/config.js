// Fixed values of this build of the page.
export const SUPPORT = 'support@velmo.app';
export const FONT_CSS = 'https://fonts.googleapis.com/css2?family=IBM+Plex+Mono:wght@400;500&family=Onest:wght@400..700&family=Tektur:wdth,wght@75..100,400..900&display=swap';
export const VERSION_KEY = 'velmo.version';
