#!/usr/bin/env bash
# kavlo part of the main job; argument: the directory of the programs.
echo "kavlo demo: to come"
