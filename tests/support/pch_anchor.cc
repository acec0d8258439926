// Anchors the precompiled header shared by the unit and net tests.
