// Stand-in of the game host: records what it received, then stays up for its lifetime.
#include "standin_main.h"

int main() {
  if (!standins::WriteRecord(standins::WhatWasReceived())) return 2;
  Sleep(standins::Lifetime());
  return 0;
}
