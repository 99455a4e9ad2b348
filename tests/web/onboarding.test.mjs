// The first-run onboarding layer of the settings page in Chromium, with the real capture module
// on Chromium's fake microphone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  NO_CAPTURE, PERMISSIONS, calls, fire, logLines, openSettings, permissionView, setReply, text, useBrowser,
} from './settings-host.mjs';

useBrowser();

const onboardingView = (page) => page.evaluate(() => {
  const layer = document.getElementById('onboarding');
  const shownSteps = [...layer.querySelectorAll('[data-step]')].filter((s) => !s.hidden).map((s) => Number(s.dataset.step));
  const look = (el) => (el.classList.contains('is-error') ? 'error' : el.classList.contains('is-muted') ? 'muted' : 'normal');
  const testLine = document.getElementById('onb-test-result');
  const tryLine = document.getElementById('onb-try-result');
  return {
    shown: !layer.hidden && getComputedStyle(layer).display !== 'none',
    label: layer.querySelector('.small-label').textContent,
    steps: shownSteps,
    test: [look(testLine), testLine.textContent],
    try: [look(tryLine), tryLine.textContent],
    record: [document.getElementById('onb-record').textContent, document.getElementById('onb-record').disabled],
    pane: document.querySelector('[data-pane]:not([hidden])').dataset.pane,
    focused: document.activeElement?.id ?? null,
  };
});

describe('onboarding', () => {
  const firstRun = (opts = {}) => openSettings({ ...opts, config: { onboarded: false, ...opts.config } });

  test('shown at start on step 1, blocks "navigate", moves through the steps, and "Concluir" from step 1', async () => {
    const page = await firstRun({ replies: { check_permissions: { value: PERMISSIONS('denied') } } });
    let view = await onboardingView(page);
    assert.deepEqual([view.shown, view.label, view.steps], [true, 'Primeira abertura · 1 de 3', [1]]);
    assert.deepEqual((await permissionView(page)).onboardingRows[0].slice(0, 2), ['Microfone', 'BLOQUEADO']);
    assert.equal((await permissionView(page)).onboardingGrantEnabled, true);
    // start-up leaves the microphone cold while the onboarding is pending
    assert.ok(!(await logLines(page)).some((l) => l.includes('pré-aquecido')));

    await fire(page, 'navigate', { pane: 'sistema' });
    assert.equal((await onboardingView(page)).pane, 'inicio');

    await page.click('#onb-next-1');
    assert.deepEqual((view = await onboardingView(page)).steps, [2]);
    assert.equal(view.label, 'Primeira abertura · 2 de 3');
    await page.click('#onb-back-2');
    assert.deepEqual((await onboardingView(page)).steps, [1]);
    await page.click('#onb-grant');
    assert.equal((await calls(page, 'request_permissions')).length, 1);

    // straight on from step 1, with nothing tested
    await fire(page, 'navigate', { pane: 'transcricao' });
    await page.click('#onb-next-1');
    await page.click('#onb-next-2');
    await page.click('#onb-finish');
    await page.waitForFunction(() => window.__calls.some(([c]) => c === 'set_setting'));
    assert.deepEqual(await calls(page, 'set_setting'), [{ key: 'onboarded', value: true }]);
    view = await onboardingView(page);
    assert.deepEqual([view.shown, view.pane], [false, 'inicio']);
    await fire(page, 'navigate', { pane: 'sistema' });
    assert.equal((await onboardingView(page)).pane, 'sistema');
    await page.close();
  });

  test('the step 3 sentence for toggle and hold, the focus, and the shortcut try', async () => {
    for (const [triggerMode, sentence] of [
      ['toggle', 'Toque ShiftCtrlEspaço com o cursor no campo abaixo e fale. Toque de novo para colar.'],
      ['hold', 'Segure ShiftCtrlEspaço com o cursor no campo abaixo e fale. Solte para colar.'],
    ]) {
      const page = await firstRun({ config: { triggerMode } });
      await page.click('#onb-next-1');
      // a transcription while step 2 is shown changes nothing
      await fire(page, 'transcription', { text: 'bom dia', mode: 'transcribe' });
      await page.click('#onb-next-2');
      const view = await onboardingView(page);
      assert.deepEqual([view.label, view.steps, view.try, view.focused], ['Primeira abertura · 3 de 3', [3], ['normal', ''], 'onb-field']);
      assert.equal(await text(page, '#onb-sentence'), sentence);
      assert.equal(await page.locator('#onb-sentence kbd').count(), 3);

      await fire(page, 'transcription', { text: '', mode: 'transcribe', isNoise: true });
      assert.deepEqual((await onboardingView(page)).try, ['muted', 'Nada ouvido. Tente de novo, falando enquanto segura o atalho.']);
      await fire(page, 'transcription', { text: 'bom dia', mode: 'transcribe' });
      assert.deepEqual((await onboardingView(page)).try, ['normal', 'Colado. Está tudo pronto.']);
      await page.click('#onb-back-3');
      await fire(page, 'transcription', { text: '', error: 'A transcrição falhou' });
      await page.click('#onb-next-2');
      assert.deepEqual((await onboardingView(page)).try, ['normal', 'Colado. Está tudo pronto.']);
      await page.close();
    }
  });

  // The voice test records the page's real capture (Chromium's fake device) for 4 s.
  const voiceTest = async (page) => {
    await page.click('#onb-next-1');
    await page.click('#onb-record');
    const during = await onboardingView(page);
    await page.waitForFunction(() => !document.getElementById('onb-record').disabled, null, { timeout: 15_000 });
    return { during, after: await onboardingView(page) };
  };

  test('voice test: the recognised text in quotes, sent in mode "test"', { skip: NO_CAPTURE }, async () => {
    const page = await firstRun({ replies: { transcribe_audio_command: { value: { text: 'bom dia', mode: 'test' } } } });
    const { during, after } = await voiceTest(page);
    assert.deepEqual([during.test, during.record], [['muted', 'Ouvindo… fale agora.'], ['Gravar 4 segundos', true]]);
    assert.deepEqual([after.test, after.record], [['normal', '"bom dia"'], ['Gravar de novo', false]]);
    const [[body, headers]] = await calls(page, 'transcribe_audio_command');
    assert.deepEqual(headers, { mode: 'test' });
    assert.ok(body.bytes > 44 + 2 * 16000 * 3, `a take of about 4 s, got ${body.bytes} bytes`);
    await page.close();
  });

  test('voice test: silence and a failed command', { skip: NO_CAPTURE }, async () => {
    const page = await firstRun({ replies: { transcribe_audio_command: { value: { text: '', mode: 'test', isNoise: true } } } });
    let { after } = await voiceTest(page);
    assert.deepEqual(after.test, ['error', 'Nada ouvido. Confira se o microfone certo está escolhido e fale mais perto.']);
    await setReply(page, 'transcribe_audio_command', { error: 'Modelo tiny não encontrado' });
    await page.click('#onb-back-2');
    ({ after } = await voiceTest(page));
    assert.deepEqual([after.test, after.record], [['error', 'A transcrição falhou: Modelo tiny não encontrado'], ['Gravar de novo', false]]);
    await page.close();
  });

  test('voice test: a microphone that does not open', async () => {
    const page = await firstRun({
      init: () => {
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
      },
    });
    const { after } = await voiceTest(page);
    assert.deepEqual([after.test, after.record], [['error', 'O microfone não abriu. Volte e libere a permissão.'], ['Gravar 4 segundos', false]]);
    assert.deepEqual(await calls(page, 'transcribe_audio_command'), []);
    await page.close();
  });
});
