// Validation of the first-run form, as pure functions. Each returns the message to show, or
// null when the value is fine.

export const NAME_MAX_LENGTH = 80;
export const CHANNEL_NAME_PATTERN = /^[a-z0-9][a-z0-9_-]*$/;
export const CHANNEL_HINT = 'Lowercase letters, digits, "-" and "_". Must start with a letter or digit.';

/** @param {string} value */
export function validateWorkspaceName(value) {
  const trimmed = String(value ?? "").trim();
  if (!trimmed) return "Workspace name is required.";
  if (trimmed.length > NAME_MAX_LENGTH) return "Max 80 characters.";
  return null;
}

/** @param {string} value */
export function validateChannelName(value) {
  const trimmed = String(value ?? "").trim();
  if (!trimmed) return "Channel name is required.";
  if (trimmed.length > NAME_MAX_LENGTH) return "Max 80 characters.";
  if (!CHANNEL_NAME_PATTERN.test(trimmed)) {
    return 'Lowercase letters, digits, "-" and "_" only. Must start with a letter or digit.';
  }
  return null;
}
