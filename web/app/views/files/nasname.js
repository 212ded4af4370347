// Network-folder paths written for people: "<network folder name>/<rest of the path>".
import { hooks } from '../../core/hooks.js';
import { t } from '../../core/lang.js';
import { BR } from './state.js';

// The label of an smb:// path among the roots listing's mounts, or '' for any other path.
function nasPathLabel(p, mounts) {
  p = String(p || '');
  if (p.indexOf('smb://') !== 0) return '';
  var rest = p.slice(6), slash = rest.indexOf('/');
  var id = slash < 0 ? rest : rest.slice(0, slash);
  rest = (slash < 0 ? '' : rest.slice(slash + 1)).replace(/\/+$/, '');
  var m = (mounts || []).find(function (x) { return x.id === id; });
  var name = (m && m.name) || t('nas.unknownFolder');
  return rest ? name + '/' + rest : name;
}

hooks.nasPathLabel = function (p) { return nasPathLabel(p, BR.roots && BR.roots.mounts); };

export { nasPathLabel };
