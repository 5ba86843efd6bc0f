#pragma once

// The aim scanner, a tool for finding the guest values of the player's aim. With
// QZ7_AIM_SCAN naming a folder, a thread of the module polls two keys while the game is
// in front: F5 writes the guest memory reachable from the local human player and its
// soldier to "aim-scan-<N>.bin" in the folder, F2 nudges each address of the folder's
// "candidates.txt" and reports which values keep the nudge.

#include <cstdint>
#include <string>

class AimScanner {
 public:
  // Reads QZ7_AIM_SCAN into 260 units; a value that does not fit counts as not set.
  AimScanner();
  // Starts the scanner's thread when a folder was named.
  void Start() const;

 private:
  std::wstring folder_;
};

// The F2 action: tests at most 400 candidate addresses of "<folder>\candidates.txt".
void TestAimCandidates(uint8_t* base, const std::wstring& folder);
