// Username and display-name rules of the account set-up form.

const USERNAME = /^[a-z0-9_-]{5,32}$/;

// A suggested username from any text: lower case, trimmed, every character outside a-z, 0-9,
// "_" and "-" replaced by "_", at most 32 characters, padded with "_" up to 5.
export function normaliseUsername(text: string): string {
  let out = Array.from(text.toLowerCase().trim())
    .map((c) => (/[a-z0-9_-]/.test(c) ? c : '_'))
    .join('')
    .slice(0, 32);
  while (out.length < 5) out += '_';
  return out;
}

export function isValidUsername(value: string): boolean {
  return USERNAME.test(value.toLowerCase().trim());
}

export function isValidDisplayName(value: string): boolean {
  const n = value.trim().length;
  return n >= 1 && n <= 64;
}
