import { afterEach, describe, expect, it } from 'vitest';
import { focusMainWhenReady, inertOthers, trapFocus } from './focus';

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  document.body.innerHTML = '';
});

describe('focusMainWhenReady', () => {
  it('waits for the screen to draw its main control, preferring it over the heading', async () => {
    document.body.innerHTML = '<main><h1 tabindex="-1">Room</h1><p>Loading...</p></main>';
    // The heading alone would do, but a screen with a main control is entered there.
    document.querySelector('h1')!.remove();
    focusMainWhenReady(2000);
    expect(document.activeElement).toBe(document.body);
    document.querySelector('main')!.insertAdjacentHTML('beforeend', '<h1 tabindex="-1">general</h1><textarea data-main-control></textarea>');
    await flush();
    expect(document.activeElement?.tagName).toBe('TEXTAREA');
  });

  it('enters a screen without a main control at its heading, and gives up when the user moves first', async () => {
    document.body.innerHTML = '<button id="other">x</button><main></main>';
    focusMainWhenReady(2000);
    document.getElementById('other')!.focus();
    document.querySelector('main')!.innerHTML = '<h1 tabindex="-1">Friends</h1>';
    await flush();
    expect(document.activeElement?.id).toBe('other');

    focusMainWhenReady(2000);
    expect(document.activeElement?.tagName).toBe('H1');
  });
});

describe('trapFocus', () => {
  it('gives the focus back to its opener, or to the main control when the opener is gone', async () => {
    document.body.innerHTML = '<main><textarea data-main-control></textarea><button id="opener">o</button></main><div id="dlg"><button>ok</button></div>';
    const opener = document.getElementById('opener')!;
    const dlg = document.getElementById('dlg')!;
    opener.focus();
    let trap = trapFocus(dlg);
    await flush();
    expect(document.activeElement?.textContent).toBe('ok');
    dlg.remove();
    trap.destroy();
    await flush();
    expect(document.activeElement).toBe(opener);

    // The confirmed action removes what opened the dialog (a deleted message), in the same
    // update that closes the dialog.
    document.body.appendChild(dlg);
    trap = trapFocus(dlg);
    await flush();
    dlg.remove();
    trap.destroy();
    opener.remove();
    await flush();
    expect(document.activeElement?.tagName).toBe('TEXTAREA');
  });
});

describe('inertOthers', () => {
  it('makes everything beside the overlay inert while active and undoes only its own marks', () => {
    document.body.innerHTML =
      '<header id="bar"></header><div id="app"><nav id="side"></nav><section id="stage"></section></div><div id="kept" inert></div>';
    const stage = document.getElementById('stage')!;
    const action = inertOthers(stage, true);
    const inert = (id: string) => document.getElementById(id)!.hasAttribute('inert');
    expect([inert('bar'), inert('side'), inert('stage'), inert('app')]).toEqual([true, true, false, false]);
    action.update(false);
    expect([inert('bar'), inert('side'), inert('kept')]).toEqual([false, false, true]);
    action.update(true);
    action.destroy();
    expect(inert('bar')).toBe(false);
  });
});
