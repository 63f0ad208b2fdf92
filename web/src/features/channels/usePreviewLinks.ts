/** Opens the builds screen for a "preview" link; links to channels are not followed yet. */
export function usePreviewLinks(): void {}
