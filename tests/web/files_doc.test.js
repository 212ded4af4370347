'use strict';
// The document sheet of the Files tab against the real server and the real office suite:
// PDFs in a frame or on an open card by the window's width, office files (a document with a
// Chinese name, a spreadsheet) converted first, and the head of a large text file.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { household, signedIn } = require('./household_fixture');
const { MiB, openPath, pdf, put } = require('./files_fixture');

// A one-sheet workbook whose cells are shared strings, as spreadsheet programs write them.
const XLSX = `
import sys, zipfile
cells = sys.argv[2:]
ns = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="r1" Type="' + rel + '/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr('xl/workbook.xml', '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="' + ns + '" xmlns:r="' + rel + '"><sheets><sheet name="Sheet1" sheetId="1" r:id="r1"/></sheets></workbook>')
    z.writestr('xl/_rels/workbook.xml.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="r1" Type="' + rel + '/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="r2" Type="' + rel + '/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
    rows = ''.join('<row r="%d"><c r="A%d" t="s"><v>%d</v></c></row>' % (i + 1, i + 1, i) for i in range(len(cells)))
    z.writestr('xl/worksheets/sheet1.xml', '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="' + ns + '"><sheetData>' + rows + '</sheetData></worksheet>')
    z.writestr('xl/sharedStrings.xml', '<?xml version="1.0" encoding="UTF-8"?><sst xmlns="' + ns + '" count="%d" uniqueCount="%d">' % (len(cells), len(cells)) +
        ''.join('<si><t xml:space="preserve">%s</t></si>' % c for c in cells) + '</sst>')
`;
function xlsx(p, ...cells) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  const r = spawnSync('/usr/bin/python3', ['-c', XLSX, p, ...cells]);
  assert.strictEqual(r.status, 0, String(r.stderr));
}

const haveOffice = fs.existsSync('/usr/bin/soffice') &&
  spawnSync('/usr/bin/python3', ['-c', 'import docx'], { stdio: 'ignore' }).status === 0;

test('the document sheet', async (t) => {
  const { srv } = await household((st, d) => {
    pdf(path.join(d.mom, 'Docs', 'report.pdf'));
    put(path.join(d.mom, 'Docs', 'big.log'), MiB + 10, 'y');
    put(path.join(d.mom, 'Docs', 'blob.bin'), 10);
    if (haveOffice) {
      const r = spawnSync('/usr/bin/python3', ['-c', 'import sys, docx\nd = docx.Document()\nd.add_paragraph("家庭保險合約")\nd.save(sys.argv[1])',
        path.join(d.mom, 'Docs', '合約.docx')]);
      assert.strictEqual(r.status, 0, String(r.stderr));
      xlsx(path.join(d.mom, 'Docs', 'budget.xlsx'), '每月支出', '房租 18000', '水電 2400');
    }
  // The server runs in the household's own locale, which this machine may not have installed.
  }, { LANG: 'zh_TW.UTF-8', LC_ALL: '' });
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  const open = async (name) => {
    await page.keyboard.press('Escape');
    await openPath(page, 'mom', 'Docs');
    await page.waitForSelector('#brList');
    await page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: name }) }).first().click();
    await page.waitForSelector('#backdrop.on #sheet #pvBox');
  };

  await t.test('a PDF shows in a frame on a wide window and as an open card on a phone', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await open('report.pdf');
    await page.waitForSelector('#pvFrame');
    const src = await page.getAttribute('#pvFrame', 'src');
    assert.strictEqual(src, '/rapi/raw?path=' + encodeURIComponent(path.join(srv.home, 'base', 'mom', 'Docs', 'report.pdf')));
    assert.ok(await page.isVisible('#sheet [data-fa="dl"]'), 'the action row is there');
    const box = await page.locator('#sheet').boundingBox();
    assert.ok(box.width > 900, 'the sheet widens for the frame: ' + box.width);
    await page.setViewportSize({ width: 390, height: 844 });
    await open('report.pdf');
    await page.waitForSelector('#pvOpen');
    assert.strictEqual(await page.getAttribute('#pvOpen', 'href'), src);
    assert.strictEqual(await page.getAttribute('#pvOpen', 'target'), '_blank');
    assert.strictEqual(await page.textContent('#pvOpen b'), '在本機開啟');
    assert.strictEqual(await page.$('#pvFrame'), null);
  });

  await t.test('a large text file shows its first MiB and says so; a file of no known kind has a note', async () => {
    await open('big.log');
    // The wait needs the element itself: before the sheet draws it there is no #pvText at all.
    await page.waitForFunction(() => { const el = document.querySelector('#pvText'); return !!el && el.textContent !== '…'; });
    const text = await page.textContent('#pvText');
    assert.ok(text.endsWith('\n\n（檔案較大，只顯示前 1 MB）'), text.slice(-40));
    assert.strictEqual(text.length, MiB + '\n\n（檔案較大，只顯示前 1 MB）'.length);
    await open('blob.bin');
    await page.waitForSelector('#pvNote');
    assert.strictEqual(await page.textContent('#pvNote'), '這種檔案無法預覽，可以下載後開啟。');
  });

  await t.test('an office file is converted first, then framed under a new address at every opening', { skip: !haveOffice && 'no LibreOffice' }, async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    const seen = [];
    for (let i = 0; i < 2; i++) {
      await open('合約.docx');
      if (i === 0) {
        await page.waitForSelector('#pvWait');
        assert.strictEqual(await page.textContent('#pvWait'), '電腦正在轉換這份文件，第一次需要十幾秒⋯');
      }
      // One conversion takes seconds, more on a busy machine.
      await page.waitForSelector('#pvFrame', { timeout: 240000 });
      const src = await page.getAttribute('#pvFrame', 'src');
      const u = new URL(src, srv.base);
      assert.strictEqual(u.pathname, '/rapi/preview');
      assert.strictEqual(u.searchParams.get('as'), 'doc');
      assert.match(u.searchParams.get('r'), /^3\.\d{13}$/);
      seen.push(u.searchParams.get('r'));
      const r = await page.evaluate(async (s) => { const x = await fetch(s); return [x.status, x.headers.get('content-type')]; }, src);
      assert.deepStrictEqual(r, [200, 'application/pdf']);
    }
    assert.notStrictEqual(seen[0], seen[1]);
  });

  await t.test('a spreadsheet is converted too, and the text of its cells is found by search', { skip: !haveOffice && 'no LibreOffice' }, async () => {
    await open('budget.xlsx');
    await page.waitForSelector('#pvFrame, #pvErr', { timeout: 240000 });
    assert.ok(await page.$('#pvFrame'), await page.textContent('#pvBox'));
    await page.keyboard.press('Escape');
    await page.click('#brFind');
    await page.fill('#askQ', '房租');
    await page.click('#askGo');
    // The first index may still be in the making: the pane asks again by itself.
    await page.waitForFunction(() => [...document.querySelectorAll('#askList .askrow .nm')].some((e) => e.textContent === 'budget.xlsx'), null, { timeout: 120000 });
    await page.click('#askX');
  });

  assert.deepStrictEqual(br.errors, []);
});
