import { describe, expect, it } from 'vitest';
import { read_theme, read_ui_scale } from '../src/bridge/stored_keys';
import {
  account_input,
  auto_preset,
  domain_of,
  is_grouped_app_password,
  password_to_send,
} from '../src/onboarding/presets';
import { centre_square } from '../src/settings/photo_crop';

describe('add-inbox dialog rules', () => {
  it.each([
    ['abcd efgh ijkl mnop', true, 'abcdefghijklmnop'],
    ['  abcd\tefgh\tIJKL\tmnop ', true, 'abcdefghIJKLmnop'],
    ['abcd  efgh ijkl\t mnop', true, 'abcdefghijklmnop'],
    ['abcdefghijklmnop', false, 'abcdefghijklmnop'],
    ['abcd efgh ijkl mno1', false, 'abcd efgh ijkl mno1'],
    ['abcd efgh ijkl', false, 'abcd efgh ijkl'],
    [' my secret ', false, ' my secret '],
  ])('%j: grouped %s, sent as %j', (typed, grouped, out) => {
    expect(is_grouped_app_password(typed)).toBe(grouped);
    expect(password_to_send(typed)).toBe(out);
  });

  it('the domain is trimmed and lower-cased; the preset follows it unless one was picked by hand', () => {
    expect(domain_of('Ann@ GMail.COM ')).toBe('gmail.com');
    expect(domain_of('ann@a@b.test')).toBe('a@b.test');
    expect(domain_of('ann')).toBe('');
    expect(auto_preset(null, 'gmail.com', false)).toBe('gmail');
    expect(auto_preset('gmail', 'hotmail.com', false)).toBe('outlook');
    expect(auto_preset('gmail', 'example.test', false)).toBe('other');
    expect(auto_preset('other', 'gmail.com', true)).toBe('other');
    expect(auto_preset('yahoo', '', false)).toBe('yahoo');
  });

  it('the account input: trimmed fields, the email as the name when none is given', () => {
    const input = account_input({
      name: '  ',
      email: ' ann@x.test ',
      password: 'abcd efgh ijkl mnop',
      imap_host: ' imap.x.test ',
      imap_port: 993,
      smtp_host: 'smtp.x.test ',
      smtp_port: 587,
    });
    expect(input).toStrictEqual({
      name: 'ann@x.test',
      email: 'ann@x.test',
      imap_host: 'imap.x.test',
      imap_port: 993,
      smtp_host: 'smtp.x.test',
      smtp_port: 587,
      password: 'abcdefghijklmnop',
    });
  });
});

describe('settings rules', () => {
  it('unknown stored look values read as their defaults', () => {
    expect(read_ui_scale('huge')).toBe('normal');
    expect(read_ui_scale('larger')).toBe('larger');
    expect(read_theme('Dark')).toBe('light');
    expect(read_theme('dark')).toBe('dark');
  });

  it('a 4000 × 3000 photo gives the centred 3000 square', () => {
    expect(centre_square(4000, 3000)).toStrictEqual({ sx: 500, sy: 0, side: 3000 });
    expect(centre_square(300, 501)).toStrictEqual({ sx: 0, sy: 100, side: 300 });
  });
});
