#pragma once

// Start-up services of encrypted vault that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Starts the vault session sweeper.
void vaultSweeper();

}  // namespace th
