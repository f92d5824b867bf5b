// An attachment for an overlay drawn from inside the message log: it moves the element to the
// end of the page's body while it is shown. Rows of the log contain their layout and painting
// (so a new message lays out only its own row), which would otherwise make a fixed overlay
// inside a row as small as the row and cut it off there.
export function onPageLayer(node: HTMLElement): () => void {
  document.body.appendChild(node);
  return () => node.remove();
}
