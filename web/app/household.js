// Loads the manage and settings views whenever their tab is shown.
var showTabShell = showTab;
showTab = function (id) {
  showTabShell(id);
  if (!ME) return;
  if (id === 'tAdmin' && ME.role === 'admin') adminLoad();
  if (id === 'tMe') meLoad();
};
