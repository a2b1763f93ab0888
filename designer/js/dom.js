// The page's elements by id, and the two places it says things: the
// status line under the plot, and beside a field the error it caused.
export const $ = (id) => document.getElementById(id);

export function showStatus(text, isError) {
  $('status').textContent = text;
  $('status').className = isError ? 'error' : '';
}

// An error a field caused is said beside it (its "-error" element).
export const fieldError = (id, text) => { $(`${id}-error`).textContent = text || ''; };
