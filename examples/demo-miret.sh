#!/usr/bin/env bash
# miret part of the main job; argument: the directory of the programs.
echo "miret demo: to come"
